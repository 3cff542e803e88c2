/*
 * Runs a detached coroutine that copies the write-ahead log into the database file once writes
 * have paused for `idle_`. start() and stop() share a State with it: the flags carry the stop
 * request and its acknowledgement. The watcher reads members of the object, so stop() has to
 * finish before the object goes away.
 */
#include "db/idle_checkpoint.hpp"

#include "core/logging.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <atomic>

namespace ombrix::db {

struct IdleCheckpoint::State {
  explicit State(IoContext& loop) : look(loop) {}
  boost::asio::steady_timer look;  // the wait until the next look, cut short by stop()
  std::atomic<bool> running{true};
  std::atomic<bool> done{false};
};

IdleCheckpoint::IdleCheckpoint(Engine& engine, std::chrono::milliseconds idle) : engine_(engine), idle_(idle) {}

void IdleCheckpoint::start(IoContext& loop) {
  if (state_) return;
  state_ = std::make_shared<State>(loop);
  spawn_detached(loop, watch(state_));
}

Task<void> IdleCheckpoint::watch(std::shared_ptr<State> state) {
  Engine& engine = engine_;
  auto copy_log = [&engine] { return engine.checkpoint(); };
  auto failed_after = engine.last_write() - std::chrono::seconds(1);  // a failure waits for the next write
  // With the defaults, a copy starts roughly 3 to 3.25 s after the last write.
  while (state->running) {
    state->look.expires_after(LOOK_EVERY);
    // as_tuple returns the cancellation as a value, so stop() does not raise an exception here.
    co_await state->look.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!state->running) break;
    const auto last_write = engine.last_write();
    if (engine.file_is_current() || last_write == failed_after) continue;
    if (std::chrono::steady_clock::now() - last_write < idle_) continue;
    try {
      co_await run_blocking(copy_log);
    } catch (const std::exception& e) {
      // Taken before the copy, so a write during it allows another try.
      failed_after = last_write;
      root_logger()->warn("Copie du journal WAL dans la base impossible : {}", e.what());
    }
  }
  state->done = true;
}

Task<void> IdleCheckpoint::stop() {
  if (!state_) co_return;
  // Set before the cancel, so the woken watcher sees it.
  state_->running = false;
  state_->look.cancel();
  while (!state_->done) co_await sleep_for(std::chrono::milliseconds(5));
  state_.reset();
}

}  // namespace ombrix::db
