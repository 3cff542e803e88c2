// Within this library only (network_<platform>.cpp): a deadline on one wait
// of a socket's operation, which cancels the socket's operations when the
// wait outlasts it. Its handler may run after the wait has ended (queued
// already when the wait completed), when the socket may be gone: it touches
// the socket only while the wait is under way.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace ombrix::platform {

class StallTimer {
 public:
  StallTimer(boost::asio::ip::tcp::socket& socket, std::chrono::steady_clock::duration limit)
      : waiting_(std::make_shared<boost::asio::ip::tcp::socket*>(&socket)), timer_(socket.get_executor()) {
    timer_.expires_after(limit);
    timer_.async_wait([waiting = waiting_](const boost::system::error_code& e) {
      if (!e && *waiting) {
        boost::system::error_code ignored;
        (*waiting)->cancel(ignored);
      }
    });
  }
  ~StallTimer() {
    *waiting_ = nullptr;
    timer_.cancel();
  }
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;

 private:
  std::shared_ptr<boost::asio::ip::tcp::socket*> waiting_;
  boost::asio::steady_timer timer_;
};

}  // namespace ombrix::platform
