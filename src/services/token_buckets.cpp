/*
 * Works out a bucket's level from the time elapsed instead of running a timer. A spend refills the
 * key's bucket, stamps it with the current time and then takes a token.
 */
#include "services/token_buckets.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace ombrix::services {

TokenBuckets::TokenBuckets(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

double TokenBuckets::now() const {
  if (clock_) return clock_();
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double TokenBuckets::refilled(const Bucket& b, double t) const {
  return std::min(limits_.burst, b.tokens + std::max(0.0, t - b.at) * limits_.per_second);
}

bool TokenBuckets::spend(const std::string& key) {
  const double t = now();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= limits_.max_keys) {
      // A bucket that is full again answers like a new one, so forgetting it changes nothing: at
      // burst 5 and 1 per second, one left at 2 goes after 3 seconds.
      std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, t) >= limits_.burst; });
      if (buckets_.size() >= limits_.max_keys) return false;
    }
    it = buckets_.emplace(key, Bucket{limits_.burst, t}).first;
  }
  Bucket& b = it->second;
  b.tokens = refilled(b, t);
  b.at = t;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

}  // namespace ombrix::services
