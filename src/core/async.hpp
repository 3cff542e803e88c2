// Coroutine vocabulary of the server.
//
// Every handler, hub event and the slideshow clock is a coroutine on the one
// event loop. Code outside the network layer sees only these few names; the
// Asio machinery stays in async.cpp and the network sources.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace ombrix {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using IoContext = boost::asio::io_context;

// Suspends the calling coroutine for the given time on its own executor.
Task<void> sleep_for(std::chrono::duration<double> d);

// Starts a coroutine on the given context without waiting for it. An
// exception that escapes it is passed to on_error (ignored when empty).
void spawn_detached(IoContext& ctx, Task<void> task,
                    std::function<void(std::exception_ptr)> on_error = {});

// The same for a coroutine function object (a lambda with captures): the
// object is kept alive until its coroutine has finished. (A coroutine lambda
// called in place, spawn_detached(ctx, [&]() -> Task<void> {...}()), dies at
// the end of the statement while its coroutine still reads its captures.)
void spawn_detached(IoContext& ctx, std::function<Task<void>()> coroutine,
                    std::function<void(std::exception_ptr)> on_error = {});

// The worker pool: worker_threads() threads for work that blocks (decoding
// pictures, probing videos, scoring long texts, building archives, copying
// big files) and a queue of at most WORKER_QUEUE_CAPACITY jobs of
// run_on_workers waiting for a thread. A caller that finds the queue full
// waits, suspended, for a place (first come, first served); no thread
// blocks. (Jobs of post_to_workers and WorkAhead, which cannot wait, bound
// themselves: one clean-up per archive, a window per archive stream.)
inline constexpr std::size_t WORKER_QUEUE_CAPACITY = 64;

// How many threads the worker pool has: 2 to 4, from the machine's cores.
std::size_t worker_threads();

struct WorkerPoolStats {
  std::size_t queued = 0;       // jobs waiting for a thread now
  std::size_t peak_queued = 0;  // the most since start-up
  std::size_t waiting = 0;      // callers waiting for a place in the queue
};
WorkerPoolStats worker_pool_stats();

// Runs fn on the worker pool and resumes the caller on its own executor
// once fn has returned (or rethrows what fn threw).
Task<void> run_on_workers(std::function<void()> fn);

// Starts fn on the worker pool without waiting for it (clean-up work). What
// it throws is dropped.
void post_to_workers(std::function<void()> fn);

// Jobs started on the worker pool ahead of their consumer, whose results are
// taken in the order the jobs were started: the consumer keeps a window of
// jobs running while it sends the oldest result on (archive members deflated
// in parallel). The jobs own their inputs and outputs; a queue destroyed with
// jobs still running lets them finish on their own.
class WorkAhead {
 public:
  WorkAhead();
  ~WorkAhead();
  WorkAhead(const WorkAhead&) = delete;
  WorkAhead& operator=(const WorkAhead&) = delete;

  void start(std::function<void()> job);
  // Waits for the oldest job not yet taken, then rethrows what it threw.
  // Only one coroutine at a time may wait.
  Task<void> take_oldest();
  std::size_t pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Work asked for often of which only the latest outcome matters, such as a
// notification that something changed: the first request runs it at once;
// the requests that follow within `interval` of that run make it run once
// more, at the end of the interval, on the state as it stands then. So it
// runs at most once per interval, and never later than one interval after a
// request. Lives on the event loop, bound by start(). Before start() each
// request runs the work at once; after stop() requests are dropped. What the
// work throws when it runs late is logged.
class Coalesced {
 public:
  Coalesced(std::chrono::milliseconds interval, std::function<void()> work);
  ~Coalesced();
  Coalesced(const Coalesced&) = delete;
  Coalesced& operator=(const Coalesced&) = delete;

  void start(IoContext& loop);
  void stop();
  void request();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// What starts a coroutine back on the executor the calling coroutine runs on
// (the event loop, for a handler): callable from any thread, for as long as
// that executor's context lives. An exception that escapes the coroutine is
// logged.
using SpawnBack = std::function<void(std::function<Task<void>()>)>;
Task<SpawnBack> spawn_back_here();

// (Callers pass named callables: GCC 12 may destroy an owning temporary of a
// co_await expression twice.)
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job = std::move(fn);
    co_await run_on_workers(std::move(job));
  } else {
    std::optional<R> result;
    std::function<void()> job = [&] { result.emplace(fn()); };
    co_await run_on_workers(std::move(job));
    co_return std::move(*result);
  }
}

// A budget of bytes shared by coroutines of any thread: reserve() waits,
// suspended, until the bytes fit beside those already reserved. Requests are
// served in the order they came, so a large one is not overtaken for ever by
// small ones.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t capacity) : capacity_(capacity) {}
  ~ByteBudget();
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes reserved until destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Lease() { release(); }
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    Lease(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void release() noexcept {
      if (budget_) budget_->release(bytes_);
      budget_ = nullptr;
    }
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Throws std::invalid_argument for more bytes than the whole budget.
  Task<Lease> reserve(std::size_t bytes);
  // Adds `bytes` to `lease` (an empty one, or one of this budget) at once,
  // without waiting: false, and nothing taken, when they do not fit beside
  // those reserved or others are waiting their turn. For callers that refuse
  // rather than wait (request bodies).
  bool try_grow(Lease& lease, std::size_t bytes);

  std::size_t capacity() const;
  std::size_t in_use() const;
  std::size_t peak() const;  // the most reserved at once since the last reset
  // For tests, while nothing is reserved.
  void reset(std::size_t capacity);

 private:
  struct Waiter {
    std::size_t bytes;
    std::function<void()> resume;
  };
  void release(std::size_t bytes) noexcept;
  std::vector<std::function<void()>> admit_waiters();  // under the lock

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace ombrix
