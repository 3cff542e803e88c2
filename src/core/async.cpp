#include "core/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>

namespace asio = boost::asio;

namespace ombrix {

namespace {
asio::thread_pool& worker_pool() {
  static asio::thread_pool pool(
      std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 4));
  return pool;
}
}  // namespace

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

Task<void> run_on_workers(std::function<void()> fn) {
  co_await asio::co_spawn(
      worker_pool(),
      [fn = std::move(fn)]() -> asio::awaitable<void> {
        fn();
        co_return;
      },
      asio::use_awaitable);
}

}  // namespace ombrix
