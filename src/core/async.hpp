// Coroutine vocabulary of the server.
//
// Every handler, hub event and the slideshow clock is a coroutine on the one
// event loop. Code outside the network layer sees only these few names; the
// Asio machinery stays in async.cpp and the network sources.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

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

// Runs fn on the small worker pool and resumes the caller on its own executor
// once fn has returned (or rethrows what fn threw). For work that blocks:
// decoding pictures, probing videos, building archives, copying big files.
Task<void> run_on_workers(std::function<void()> fn);

// How many threads the worker pool has.
std::size_t worker_threads();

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

}  // namespace ombrix
