// The worker pool's bounded queue and the byte budget's order of service.
#include "core/async.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace ombrix;

// Far more jobs than threads and queue places at once: the queue never holds
// more than its capacity, the callers beyond it wait, and every job runs.
TEST(WorkerPool, QueueStaysBoundedUnderManyCallers) {
  constexpr int kJobs = 300;
  const int held = static_cast<int>(worker_threads());
  IoContext loop;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  int done = 0;
  for (int i = 0; i < kJobs; ++i)
    spawn_detached(loop, [&]() -> Task<void> {
      auto job = [&] {
        ++started;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      };
      co_await run_blocking(job);
      ++done;
    });
  // Until every caller is either running, queued or waiting for a place.
  WorkerPoolStats stats;
  for (int turn = 0; turn < 5000; ++turn) {
    loop.run_for(std::chrono::milliseconds(1));
    stats = worker_pool_stats();
    if (started == held && stats.queued + stats.waiting == static_cast<size_t>(kJobs - held)) break;
  }
  EXPECT_EQ(stats.queued, WORKER_QUEUE_CAPACITY);
  EXPECT_EQ(stats.waiting, kJobs - held - WORKER_QUEUE_CAPACITY);
  release = true;
  loop.run();
  EXPECT_EQ(done, kJobs);
  EXPECT_LE(worker_pool_stats().peak_queued, WORKER_QUEUE_CAPACITY);
  EXPECT_EQ(worker_pool_stats().waiting, 0u);
}

// A large request waits for room and is not overtaken by small ones that
// came after it, though they would fit.
TEST(ByteBudget, ServesRequestsInTheOrderTheyCame) {
  ByteBudget budget(100);
  IoContext loop;
  std::vector<const char*> order;
  std::optional<ByteBudget::Lease> first;
  spawn_detached(loop, [&]() -> Task<void> { first = co_await budget.reserve(60); });
  loop.run();
  ASSERT_EQ(budget.in_use(), 60u);
  auto take = [&](const char* name, std::size_t bytes) {
    spawn_detached(loop, [&, name, bytes]() -> Task<void> {
      ByteBudget::Lease lease = co_await budget.reserve(bytes);
      order.push_back(name);
    });
  };
  ByteBudget::Lease grown;  // taken at once, without waiting, while it fits
  EXPECT_TRUE(budget.try_grow(grown, 30));
  EXPECT_FALSE(budget.try_grow(grown, 11));
  EXPECT_EQ(grown.bytes(), 30u);
  grown = ByteBudget::Lease{};
  take("large", 90);
  take("small", 20);
  loop.restart();
  loop.poll();  // (run() would wait for the waiting ones)
  EXPECT_TRUE(order.empty());  // small would fit beside the first, but waits its turn
  EXPECT_FALSE(budget.try_grow(grown, 10));  // nor does one that would not wait
  first.reset();
  loop.restart();
  loop.run();
  EXPECT_EQ(order, (std::vector<const char*>{"large", "small"}));
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.peak(), 90u);
  EXPECT_THROW(
      {
        auto too_much = [&]() -> Task<void> { co_await budget.reserve(101); };
        std::exception_ptr error;
        spawn_detached(loop, too_much, [&](std::exception_ptr e) { error = e; });
        loop.restart();
        loop.run();
        std::rethrow_exception(error);
      },
      std::invalid_argument);
}
