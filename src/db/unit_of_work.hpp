// One unit of work of the event loop that rides out a busy database.
//
// On the loop a statement waits only Engine::LOOP_BUSY_WAIT for a lock held
// by another connection (a worker, another program); the unit of work then
// starts again after a pause in which the loop serves everyone else.
#pragma once

#include "core/async.hpp"
#include "db/database.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <type_traits>

namespace ombrix::db {

// How long a unit keeps trying while the database stays busy (what a single
// statement used to block the loop for), and the pauses between tries, which
// double from the first to the longest.
inline constexpr std::chrono::milliseconds BUSY_RETRY_BUDGET{10000};
inline constexpr std::chrono::milliseconds BUSY_RETRY_FIRST_PAUSE{5};
inline constexpr std::chrono::milliseconds BUSY_RETRY_LONGEST_PAUSE{200};

// Runs unit(session) in a fresh session: one transaction without suspension
// inside, which the unit commits if it wants its changes kept. When a
// statement finds the database busy, the session is dropped (its transaction
// rolled back), the caller pauses without holding the loop and the unit runs
// again, until BUSY_RETRY_BUDGET has passed; then the busy error is thrown.
// Other errors are thrown at once. The unit must be safe to run again (it
// is: nothing it did before the failure was committed).
//
// (Pass a named callable: GCC 12 may destroy an owning temporary of a
// co_await expression twice.)
template <class F>
auto with_session(Engine& engine, F& unit) -> Task<std::invoke_result_t<F&, DbSession&>> {
  using R = std::invoke_result_t<F&, DbSession&>;
  const auto start = std::chrono::steady_clock::now();
  auto pause = BUSY_RETRY_FIRST_PAUSE;
  for (;;) {
    try {
      DbSession session = engine.session();
      if constexpr (std::is_void_v<R>) {
        unit(session);
        co_return;
      } else {
        co_return unit(session);
      }
    } catch (const std::exception& e) {
      if (!is_busy_error(e) || std::chrono::steady_clock::now() - start >= BUSY_RETRY_BUDGET) throw;
    }
    co_await sleep_for(pause);
    pause = std::min(pause * 2, BUSY_RETRY_LONGEST_PAUSE);
  }
}

// A unit that must run off the loop (a synced commit waits for the disk).
// Each try runs on the worker pool in a session of `durability` that waits at
// most WORKER_TRY_BUSY_WAIT for a lock; the pauses between tries are taken
// on the loop. A database held by another program thus holds a worker (of
// the pool's few) for a fraction of a second at a time, and the unit gives
// up after `budget` with the busy error, which the HTTP layer answers 503.
inline constexpr std::chrono::milliseconds WORKER_TRY_BUSY_WAIT{250};

template <class F>
auto with_worker_session(Engine& engine, Durability durability, F& unit, std::chrono::milliseconds budget)
    -> Task<std::invoke_result_t<F&, DbSession&>> {
  using R = std::invoke_result_t<F&, DbSession&>;
  const auto start = std::chrono::steady_clock::now();
  auto pause = BUSY_RETRY_FIRST_PAUSE;
  auto attempt = [&engine, durability, &unit]() -> R {
    DbSession session = engine.session(durability, WORKER_TRY_BUSY_WAIT);
    return unit(session);
  };
  for (;;) {
    try {
      if constexpr (std::is_void_v<R>) {
        co_await run_blocking(attempt);
        co_return;
      } else {
        co_return co_await run_blocking(attempt);
      }
    } catch (const std::exception& e) {
      if (!is_busy_error(e) || std::chrono::steady_clock::now() - start >= budget) throw;
    }
    co_await sleep_for(pause);
    pause = std::min(pause * 2, BUSY_RETRY_LONGEST_PAUSE);
  }
}

}  // namespace ombrix::db
