#include "core/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

namespace asio = boost::asio;

namespace ombrix {

namespace {
unsigned pool_size() { return std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 4); }

asio::thread_pool& worker_pool() {
  static asio::thread_pool pool(pool_size());
  return pool;
}
}  // namespace

std::size_t worker_threads() { return pool_size(); }

Task<void> sleep_for(std::chrono::duration<double> d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  co_await timer.async_wait(asio::use_awaitable);
}

void spawn_detached(IoContext& ctx, Task<void> task,
                    std::function<void(std::exception_ptr)> on_error) {
  asio::co_spawn(ctx, std::move(task), [on_error = std::move(on_error)](std::exception_ptr e) {
    if (e && on_error) on_error(e);
  });
}

namespace {
asio::awaitable<void> call_job(std::function<void()>* fn) {
  (*fn)();
  co_return;
}
}  // namespace

Task<void> run_on_workers(std::function<void()> fn) {
  // No owning temporary in the co_await expression: GCC 12 destroys a
  // capturing lambda there twice (a double free once its captures outgrow
  // std::function's small buffer). The job stays in this frame meanwhile.
  auto job = call_job(&fn);
  co_await asio::co_spawn(worker_pool(), std::move(job), asio::use_awaitable);
}

void post_to_workers(std::function<void()> fn) {
  asio::post(worker_pool(), [fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
  });
}

// Finished jobs are marked under the lock; a consumer that found the oldest
// one unfinished waits on a timer that the finishing job cancels from the
// consumer's own executor (posted there, so it cannot run before the wait
// has begun).
struct WorkAhead::State {
  struct Slot {
    bool done = false;
    std::exception_ptr error;
  };
  mutable std::mutex mutex;
  std::deque<std::shared_ptr<Slot>> slots;
  std::function<void()> wake;  // set while the consumer waits
};

WorkAhead::WorkAhead() : state_(std::make_shared<State>()) {}

WorkAhead::~WorkAhead() {
  std::lock_guard lock(state_->mutex);
  state_->wake = nullptr;
}

void WorkAhead::start(std::function<void()> job) {
  auto slot = std::make_shared<State::Slot>();
  {
    std::lock_guard lock(state_->mutex);
    state_->slots.push_back(slot);
  }
  asio::post(worker_pool(), [state = state_, slot, job = std::move(job)] {
    std::exception_ptr error;
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    std::function<void()> wake;
    {
      std::lock_guard lock(state->mutex);
      slot->done = true;
      slot->error = error;
      if (!state->slots.empty() && state->slots.front() == slot) wake = std::exchange(state->wake, nullptr);
    }
    if (wake) wake();
  });
}

std::size_t WorkAhead::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->slots.size();
}

Task<void> WorkAhead::take_oldest() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(ex);
    timer->expires_at(asio::steady_timer::time_point::max());
    {
      std::unique_lock lock(state_->mutex);
      if (state_->slots.empty()) throw std::logic_error("no job to take");
      auto slot = state_->slots.front();
      if (slot->done) {
        state_->slots.pop_front();
        lock.unlock();
        if (slot->error) std::rethrow_exception(slot->error);
        co_return;
      }
      state_->wake = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace ombrix
