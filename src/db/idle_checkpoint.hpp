// Keeps the database file ombrix.db current on its own whenever the server is
// quiet, so that a copy of that one file holds the event: once no write has
// been committed for `idle`, the write-ahead log is copied into the file on
// the worker pool (a checkpoint that waits for no one; a busy database is
// tried again at the next look). Engine::close() does the last one at a stop.
#pragma once

#include "core/async.hpp"
#include "db/database.hpp"

#include <chrono>
#include <memory>

namespace ombrix::db {

class IdleCheckpoint {
 public:
  static constexpr std::chrono::milliseconds IDLE{3000};
  static constexpr std::chrono::milliseconds LOOK_EVERY{250};

  explicit IdleCheckpoint(Engine& engine, std::chrono::milliseconds idle = IDLE);

  // Starts looking, on the event loop (once); stop() ends it and waits for a
  // checkpoint under way.
  void start(IoContext& loop);
  Task<void> stop();

 private:
  struct State;
  Task<void> watch(std::shared_ptr<State> state);

  Engine& engine_;
  std::chrono::milliseconds idle_;
  std::shared_ptr<State> state_;
};

}  // namespace ombrix::db
