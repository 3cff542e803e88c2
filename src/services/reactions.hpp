// The guests' hearts on the posts the display shows. A guest's reaction is
// admitted while its device and its connection each have one left of their
// allowance (RATE a second, up to BURST at once: beyond, reactions are
// dropped silently, and other devices are not touched); the caller checks
// the post and the ban, then counts it here. Counts are kept per post, in
// memory only (a restart starts from zero), and reach the display and the
// organiser's console as display_reaction: at once for the first reaction
// after a quiet INTERVAL, otherwise once at the end of the interval with all
// that came meanwhile, so the display gets at most one event per interval
// however many guests react.
//
// Lives on the event loop; no lock.
#pragma once

#include "core/async.hpp"
#include "hub/emitter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrix::services {

class ReactionService {
 public:
  static constexpr double RATE = 3.0;  // reactions a second, per device and per connection
  static constexpr double BURST = 5.0;
  static constexpr std::chrono::milliseconds INTERVAL{250};
  // Allowances (token buckets) are kept for devices and connections seen
  // lately; past this many, those full again are forgotten, and while none
  // is, a new device or connection is refused.
  static constexpr std::size_t MAX_ALLOWANCES = 10'000;
  // Posts whose counts are kept (some 80 bytes each): the counts stay when a
  // post is deleted, so past this many the lowest id, the oldest post, is
  // forgotten.
  static constexpr std::size_t MAX_COUNTED_POSTS = 10'000;

  using Clock = std::function<double()>;  // seconds, never going back
  // The connections that receive display_reaction: the display room and the
  // organiser's.
  using Recipients = std::function<std::vector<std::string>()>;

  ReactionService(hub::Emitter& emitter, Recipients recipients, Clock clock = {});
  ~ReactionService();
  ReactionService(const ReactionService&) = delete;
  ReactionService& operator=(const ReactionService&) = delete;

  // Binds the interval's timer to the loop; before, every count is sent at
  // once. After stop(), nothing more is sent.
  void start(IoContext& loop);
  void stop();

  // Takes one reaction from the allowances of the connection and the device;
  // false when either is spent (nothing taken from the device then).
  bool admit(const std::string& device_id, const std::string& sid);

  // Counts one reaction to the post (its id and its timestamp, which tells a
  // post from a later one that took the same id).
  // Returns the post's total with this heart.
  std::int64_t count(std::int64_t post_id, double post_timestamp);

  struct Total {
    std::int64_t post_id = 0;
    double post_timestamp = 0.0;
    std::int64_t count = 0;
  };
  // Every post's count, by post id.
  std::vector<Total> totals() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrix::services
