#include "core/async.hpp"

#include "core/logging.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace ombrix {

namespace {

// The resumption of a suspended coroutine, callable once from any thread: it
// posts the coroutine's completion to the coroutine's own executor, which is
// kept busy (its run() does not return) until then.
template <class Handler>
std::function<void()> resumer(Handler handler) {
  auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [shared, work]() { asio::post(work, [shared]() { std::move (*shared)(); }); };
}

// Suspends the caller until start(resume) has led to a call of resume.
// (start is a named callable of the caller's frame.)
template <class Start>
Task<void> suspend(const Start& start) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&start](auto handler) { start(resumer(std::move(handler))); }, asio::use_awaitable);
}

class WorkerPool {
 public:
  WorkerPool(unsigned threads, std::size_t capacity) : capacity_(capacity) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    // Jobs never run at exit: their callers' event loops are gone, so their
    // resumptions must not be destroyed (that would touch those loops).
    if (!queue_.empty()) new std::deque<Job>(std::move(queue_));
    if (!admission_.empty()) new std::deque<std::function<void()>>(std::move(admission_));
  }

  // Takes a place in the queue now if there is one.
  bool try_reserve() {
    std::lock_guard lock(mutex_);
    if (reserved_ >= capacity_) return false;
    ++reserved_;
    return true;
  }

  // Calls resume once a place is taken for the caller.
  void reserve(std::function<void()> resume) {
    std::unique_lock lock(mutex_);
    if (reserved_ < capacity_) {
      ++reserved_;
      lock.unlock();
      resume();
      return;
    }
    admission_.push_back(std::move(resume));
  }

  // Queues a job in a reserved place; or, unreserved, a job whose caller
  // cannot wait and bounds itself.
  void push(std::function<void()> job, bool reserved = true) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Job{std::move(job), reserved});
      if (reserved) peak_ = std::max(peak_, ++reserved_queued_);
    }
    ready_.notify_one();
  }

  WorkerPoolStats stats() {
    std::lock_guard lock(mutex_);
    return {reserved_queued_, peak_, admission_.size()};
  }

 private:
  void work() {
    for (;;) {
      Job job;
      std::function<void()> admitted;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        if (job.reserved) {
          --reserved_queued_;
          // The job's place goes to the first caller waiting for one.
          if (!admission_.empty()) {
            admitted = std::move(admission_.front());
            admission_.pop_front();
          } else {
            --reserved_;
          }
        }
      }
      if (admitted) admitted();
      job.run();  // never throws: its callers catch
    }
  }

  struct Job {
    std::function<void()> run;
    bool reserved = true;
  };

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::deque<std::function<void()>> admission_;  // callers waiting for a place
  std::size_t reserved_ = 0;                     // places queued or promised, at most capacity_
  std::size_t reserved_queued_ = 0;              // reserved jobs in the queue
  std::size_t peak_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

WorkerPool& worker_pool() {
  static WorkerPool pool(static_cast<unsigned>(worker_threads()), WORKER_QUEUE_CAPACITY);
  return pool;
}

}  // namespace

std::size_t worker_threads() { return std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 4); }

WorkerPoolStats worker_pool_stats() { return worker_pool().stats(); }

struct Coalesced::State {
  std::chrono::steady_clock::duration interval;
  std::function<void()> work;
  IoContext* loop = nullptr;
  bool stopped = false;
  bool due = false;  // a run waits for the end of the interval
  std::chrono::steady_clock::time_point last_run;
  std::weak_ptr<asio::steady_timer> timer;

  void run() {
    last_run = std::chrono::steady_clock::now();
    work();
  }
};

Coalesced::Coalesced(std::chrono::milliseconds interval, std::function<void()> work)
    : state_(std::make_shared<State>()) {
  state_->interval = interval;
  state_->work = std::move(work);
}

Coalesced::~Coalesced() { stop(); }

void Coalesced::start(IoContext& loop) {
  state_->loop = &loop;
  state_->stopped = false;
}

void Coalesced::stop() {
  state_->stopped = true;
  state_->due = false;
  if (auto timer = state_->timer.lock()) timer->cancel();
}

void Coalesced::request() {
  State& s = *state_;
  if (s.stopped) return;
  if (!s.loop) {
    s.work();
    return;
  }
  if (s.due) return;
  if (std::chrono::steady_clock::now() - s.last_run >= s.interval) {
    s.run();
    return;
  }
  // The timer lives with its wait: dropped with the loop's handlers if the
  // loop ends first.
  s.due = true;
  auto timer = std::make_shared<asio::steady_timer>(*s.loop, s.last_run + s.interval);
  s.timer = timer;
  timer->async_wait([timer, weak = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
    auto state = weak.lock();
    if (ec || !state || state->stopped || !state->due) return;
    state->due = false;
    try {
      state->run();
    } catch (const std::exception& e) {
      root_logger()->error("Erreur: {}", e.what());
    }
  });
}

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

void spawn_detached(IoContext& ctx, std::function<Task<void>()> coroutine,
                    std::function<void(std::exception_ptr)> on_error) {
  // co_spawn keeps the function object alive until its coroutine is done.
  asio::co_spawn(ctx, std::move(coroutine), [on_error = std::move(on_error)](std::exception_ptr e) {
    if (e && on_error) on_error(e);
  });
}

Task<void> run_on_workers(std::function<void()> fn) {
  WorkerPool& pool = worker_pool();
  if (!pool.try_reserve()) {
    auto wait_for_place = [&pool](std::function<void()> resume) { pool.reserve(std::move(resume)); };
    co_await suspend(wait_for_place);
  }
  std::exception_ptr error;
  auto queue_job = [&pool, &fn, &error](std::function<void()> resume) {
    pool.push([&fn, &error, resume = std::move(resume)] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
      resume();
    });
  };
  co_await suspend(queue_job);
  if (error) std::rethrow_exception(error);
}

Task<SpawnBack> spawn_back_here() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return [executor](std::function<Task<void>()> coroutine) {
    asio::co_spawn(executor, std::move(coroutine), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log_error(std::string("Erreur d'une tâche de fond: ") + x.what());
      } catch (...) {
      }
    });
  };
}

void post_to_workers(std::function<void()> fn) {
  worker_pool().push(
      [fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
        }
      },
      /*reserved=*/false);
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
  worker_pool().push([state = state_, slot, job = std::move(job)] {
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
  }, /*reserved=*/false);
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

// ---------------------------------------------------------------- ByteBudget

ByteBudget::~ByteBudget() {
  // Callers still waiting at exit belong to event loops that are gone: their
  // resumptions must not be destroyed.
  if (!waiters_.empty()) new std::deque<Waiter>(std::move(waiters_));
}

Task<ByteBudget::Lease> ByteBudget::reserve(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    if (bytes > capacity_) throw std::invalid_argument("more bytes than the whole budget");
    if (waiters_.empty() && in_use_ + bytes <= capacity_) {
      in_use_ += bytes;
      peak_ = std::max(peak_, in_use_);
      co_return Lease(this, bytes);
    }
  }
  auto wait_turn = [this, bytes](std::function<void()> resume) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      waiters_.push_back(Waiter{bytes, std::move(resume)});
      ready = admit_waiters();  // what was released meanwhile
    }
    for (auto& r : ready) r();
  };
  co_await suspend(wait_turn);
  co_return Lease(this, bytes);
}

bool ByteBudget::try_grow(Lease& lease, std::size_t bytes) {
  if (lease.budget_ && lease.budget_ != this) throw std::invalid_argument("a lease of another budget");
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || bytes > capacity_ || in_use_ > capacity_ - bytes) return false;
  in_use_ += bytes;
  peak_ = std::max(peak_, in_use_);
  lease.budget_ = this;
  lease.bytes_ += bytes;
  return true;
}

std::vector<std::function<void()>> ByteBudget::admit_waiters() {
  std::vector<std::function<void()>> ready;
  while (!waiters_.empty() && in_use_ + waiters_.front().bytes <= capacity_) {
    in_use_ += waiters_.front().bytes;
    peak_ = std::max(peak_, in_use_);
    ready.push_back(std::move(waiters_.front().resume));
    waiters_.pop_front();
  }
  return ready;
}

void ByteBudget::release(std::size_t bytes) noexcept {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
    ready = admit_waiters();
  }
  for (auto& r : ready) r();
}

std::size_t ByteBudget::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t ByteBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t ByteBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void ByteBudget::reset(std::size_t capacity) {
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
  peak_ = in_use_;
}

}  // namespace ombrix
