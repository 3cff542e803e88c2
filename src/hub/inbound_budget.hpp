// What one client may send in a unit of time: a bucket that holds up to a
// burst and refills at a steady rate. Each packet a session reads takes one
// from its packet bucket and its size from its byte bucket; a bucket may go
// below zero by the last packet taken (a packet is never refused for being
// larger than what is left), and the session reads no more until both are
// above zero again (engineio_session.hpp). Pure: the time is given.
// Internal to the hub.
#pragma once

#include <algorithm>
#include <chrono>

namespace ombrix::hub {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` per second, up to `burst`; full at the start.
  TokenBucket(double rate, double burst, Clock::time_point now) : rate_(rate), burst_(burst), level_(burst), at_(now) {}

  void take(double amount, Clock::time_point now) {
    refill(now);
    level_ -= amount;
  }

  // How long until the level is above zero again; zero when it is.
  Clock::duration wait(Clock::time_point now) {
    refill(now);
    if (level_ > 0) return Clock::duration::zero();
    // a little past the moment it reaches zero, so that it is then above it
    auto seconds = std::chrono::duration<double>((-level_ + 1e-3) / rate_);
    return std::chrono::duration_cast<Clock::duration>(seconds) + Clock::duration(1);
  }

 private:
  void refill(Clock::time_point now) {
    if (now <= at_) return;
    level_ = std::min(burst_, level_ + rate_ * std::chrono::duration<double>(now - at_).count());
    at_ = now;
  }

  double rate_;
  double burst_;
  double level_;
  Clock::time_point at_;
};

}  // namespace ombrix::hub
