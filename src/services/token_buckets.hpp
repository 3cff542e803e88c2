// Token buckets by key (a connection, a client address): each key may spend
// `burst` tokens at once, and its bucket refills at `per_second`. What a guest
// may do per unit of time is bounded with them.
//
// The table is bounded too: once it holds `max_keys` keys, the keys whose
// bucket has refilled (they owe nothing) are forgotten; if every key still
// owes, a new key is refused until some bucket has refilled. Lives on the
// event loop; no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

namespace ombrix::services {

class TokenBuckets {
 public:
  struct Limits {
    double burst;
    double per_second;
    std::size_t max_keys;
  };
  // Seconds of a monotonic clock; the steady clock when empty.
  using Clock = std::function<double()>;

  explicit TokenBuckets(Limits limits, Clock clock = {});

  // Takes one token from the key's bucket; false (nothing taken) when it is
  // empty, or when the key is new and the table is full.
  bool spend(const std::string& key);
  void forget(const std::string& key) { buckets_.erase(key); }
  std::size_t size() const { return buckets_.size(); }
  const Limits& limits() const { return limits_; }

 private:
  struct Bucket {
    double tokens;
    double at;
  };
  double now() const;
  double refilled(const Bucket& b, double t) const;

  Limits limits_;
  Clock clock_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace ombrix::services
