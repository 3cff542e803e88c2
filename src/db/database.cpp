/*
 * Lends pooled SQLite connections as sessions. A session opens its transaction at the first
 * statement, and its destructor rolls back what was not committed and returns the connection, so
 * the Engine must outlive its sessions. Each commit that wrote raises a counter, and a complete
 * checkpoint records how far that counter has been copied from the write-ahead log into the
 * database file.
 */
#include "db/database.hpp"

#include "platform/path_text.hpp"

#include <sqlite3.h>

namespace ombrix::db {

std::filesystem::path database_path_from_url(std::string_view url) {
  if (url.rfind("sqlite", 0) == 0) {
    size_t sep = url.find("://");
    if (sep != std::string_view::npos) {
      std::string_view rest = url.substr(sep + 3);
      // "sqlite:///relative" -> "relative", "sqlite:////abs" -> "/abs"
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      size_t q = rest.find('?');
      if (q != std::string_view::npos) rest = rest.substr(0, q);
      return platform::path_from_utf8(rest);
    }
  }
  // Text without the sqlite prefix or without "://" is taken whole as a file path.
  return platform::path_from_utf8(url);
}

bool is_busy_error(const std::exception& e) {
  const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&e);
  if (!sqlite) return false;
  // Extended result codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517, gives
  // 5, which is SQLITE_BUSY.
  const int primary = sqlite->getErrorCode() & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// ---------------------------------------------------------------- DbSession

DbSession::DbSession(Engine* engine, std::unique_ptr<SQLite::Database> conn, Durability durability)
    : engine_(engine), conn_(std::move(conn)), durability_(durability) {}

DbSession::DbSession(DbSession&& other) noexcept
    : engine_(other.engine_), conn_(std::move(other.conn_)), in_transaction_(other.in_transaction_),
      durability_(other.durability_) {
  // The moved-from session also has a null conn_, so its destructor neither rolls back nor returns
  // anything.
  other.in_transaction_ = false;
}

DbSession::~DbSession() {
  if (!conn_) return;
  try {
    if (in_transaction_) conn_->exec("ROLLBACK");
    // Must follow the rollback, because SQLite refuses to change this setting inside a
    // transaction.
    if (durability_ == Durability::synced) conn_->exec("PRAGMA synchronous=NORMAL");
  } catch (...) {
    // a connection whose rollback fails is not handed out again
    return;
  }
  engine_->give_back(std::move(conn_));
}

// A plain BEGIN takes no lock until the first read or write. The flag is set only after it
// succeeds.
void DbSession::begin_if_needed() {
  if (!in_transaction_) {
    conn_->exec("BEGIN");
    in_transaction_ = true;
  }
}

// The transaction begins at preparation, not when the statement is first run.
SQLite::Statement DbSession::prepare(std::string_view sql) {
  begin_if_needed();
  return SQLite::Statement(*conn_, std::string(sql));
}

int DbSession::exec(std::string_view sql) {
  begin_if_needed();
  return conn_->exec(std::string(sql));
}

std::int64_t DbSession::last_insert_id() { return conn_->getLastInsertRowid(); }

void DbSession::commit() {
  if (in_transaction_) {
    // Must be read before COMMIT, which ends the transaction and its state. A transaction that
    // only read leaves the write counter alone.
    const bool wrote = sqlite3_txn_state(conn_->getHandle(), nullptr) == SQLITE_TXN_WRITE;
    conn_->exec("COMMIT");
    // Not reached when COMMIT throws, for example on a busy database, so the session can still
    // retry or roll back.
    in_transaction_ = false;
    if (wrote) engine_->note_write();
  }
}

void DbSession::rollback() {
  if (in_transaction_) {
    in_transaction_ = false;
    conn_->exec("ROLLBACK");
  }
}

// ---------------------------------------------------------------- Engine

Engine::Engine(std::string database_url, std::size_t pool_size)
    : path_(database_path_from_url(database_url)), pool_size_(pool_size) {}

Engine::~Engine() { close(); }

int Engine::busy_wait_here() const {
  const bool on_loop = std::this_thread::get_id() == loop_thread_.load();
  return static_cast<int>((on_loop ? LOOP_BUSY_WAIT : BUSY_WAIT).count());
}

std::unique_ptr<SQLite::Database> Engine::open_connection() {
  // SQLite takes file names as UTF-8 on every system.
  auto conn =
      std::make_unique<SQLite::Database>(platform::path_to_utf8(path_), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  conn->setBusyTimeout(busy_wait_here());
  conn->exec("PRAGMA journal_mode=WAL");
  conn->exec("PRAGMA synchronous=NORMAL");
  conn->exec("PRAGMA foreign_keys=OFF");
  return conn;
}

DbSession Engine::session(Durability durability) {
  return session(durability, std::chrono::milliseconds(busy_wait_here()));
}

DbSession Engine::session(Durability durability, std::chrono::milliseconds busy_wait) {
  std::unique_ptr<SQLite::Database> conn;
  {
    // The lock covers only the idle list; opening a connection, which may wait on the file,
    // happens outside it.
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!conn) conn = open_connection();
  // A pooled connection still carries the wait of its previous session, perhaps chosen for another
  // thread.
  conn->setBusyTimeout(static_cast<int>(busy_wait.count()));
  // Set outside any transaction; the pool gets the connection back as it was.
  if (durability == Durability::synced) conn->exec("PRAGMA synchronous=FULL");
  return DbSession(this, std::move(conn), durability);
}

void Engine::give_back(std::unique_ptr<SQLite::Database> conn) {
  std::lock_guard lock(mutex_);
  // pool_size_ limits the idle connections, not the open ones; a surplus connection is closed as
  // its pointer is destroyed.
  if (idle_.size() < pool_size_) idle_.push_back(std::move(conn));
}

void Engine::note_write() {
  last_write_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  writes_.fetch_add(1);
}

std::chrono::steady_clock::time_point Engine::last_write() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_write_.load()));
}

bool Engine::checkpoint(bool truncate) {
  // Read before the copying starts, so a commit that arrives meanwhile is not counted as settled:
  // with 7 at the start and 8 at the end, 7 is recorded.
  const std::uint64_t writes = writes_.load();
  DbSession session = this->session();
  int log_frames = 0, copied_frames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(session.connection().getHandle(), nullptr,
                                           truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                           &log_frames, &copied_frames);
  // A passive checkpoint can return SQLITE_OK after copying only part of the log, say 6 of 10
  // frames, because readers still need the rest.
  const bool complete = rc == SQLITE_OK && log_frames == copied_frames;
  if (complete) {
    std::uint64_t settled = settled_.load();
    // Only ever raises settled_: a failed exchange reloads it, so if another checkpoint has stored
    // 9, this one leaves it there instead of writing 7.
    while (settled < writes && !settled_.compare_exchange_weak(settled, writes)) {
    }
  }
  return complete;
}

void Engine::close() {
  try {
    if (!file_is_current()) checkpoint(/*truncate=*/true);
  } catch (const std::exception&) {
    // A file that cannot be opened has nothing to copy; SQLite copies the
    // log again when the last connection closes.
  }
  // Declared outside the locked block, so the connections close after mutex_ is released.
  std::vector<std::unique_ptr<SQLite::Database>> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }
}

}  // namespace ombrix::db
