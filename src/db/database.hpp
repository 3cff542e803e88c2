// The database engine: one SQLite file, reached through a small pool of
// connections, and the database session, one unit of work.
//
// A session holds one connection. Its transaction begins with the first
// statement and ends with commit(); a session closed without commit discards
// its changes. A transaction never spans a suspension point of the event loop:
// begin, read and write, commit, all without co_await in between.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ombrix::db {

// The file named by a DATABASE_URL ("sqlite:///path", "sqlite+driver:///path"
// or a plain path).
std::filesystem::path database_path_from_url(std::string_view url);

class Engine;

// How a session's commits reach the disk. The database runs in WAL mode with
// synchronous=NORMAL: a commit is atomic and survives a crash of the process
// at once, and a power cut once the log is next synced (the next synced
// commit or checkpoint). A synced session commits with synchronous=FULL: its
// commit returns once the log is on the disk, for the commits that an answer
// promises (a guest's post, a logo, a restore). A synced commit waits for the
// disk: run it off the event loop.
enum class Durability { normal, synced };

class DbSession {
 public:
  DbSession(DbSession&&) noexcept;
  DbSession& operator=(DbSession&&) = delete;
  DbSession(const DbSession&) = delete;
  ~DbSession();

  // A statement on this session's connection; starts the transaction.
  SQLite::Statement prepare(std::string_view sql);
  // Runs a statement that returns no rows; starts the transaction.
  int exec(std::string_view sql);
  std::int64_t last_insert_id();

  void commit();
  void rollback();
  bool in_transaction() const { return in_transaction_; }

  SQLite::Database& connection() { return *conn_; }

 private:
  friend class Engine;
  DbSession(Engine* engine, std::unique_ptr<SQLite::Database> conn, Durability durability);
  void begin_if_needed();

  Engine* engine_;
  std::unique_ptr<SQLite::Database> conn_;
  bool in_transaction_ = false;
  Durability durability_ = Durability::normal;
};

// True for SQLite's "database is busy" and "table is locked" failures: the
// unit of work may simply be tried again later.
bool is_busy_error(const std::exception& e);

class Engine {
 public:
  // How long a statement waits for a lock that another connection holds
  // before it fails with "database is busy": on the event loop's thread only
  // a few milliseconds (a longer wait there stalls every guest; see
  // with_session for the retry), on any other thread ten seconds.
  static constexpr std::chrono::milliseconds LOOP_BUSY_WAIT{10};
  static constexpr std::chrono::milliseconds BUSY_WAIT{10000};

  explicit Engine(std::string database_url, std::size_t pool_size = 4);
  ~Engine();

  // Opens a session. Never waits: when every pooled connection is in use a
  // new one is opened (the event loop must not block on the pool).
  DbSession session(Durability durability = Durability::normal);
  // The same, waiting at most `busy_wait` for a lock whatever the thread.
  DbSession session(Durability durability, std::chrono::milliseconds busy_wait);

  // Names the thread that runs the event loop (its sessions get the short
  // busy wait).
  void set_event_loop_thread(std::thread::id id) { loop_thread_.store(id); }

  // Copies what this engine wrote into the database file and empties the
  // write-ahead log (a checkpoint, when needed), then closes the idle
  // connections; later sessions reopen the file.
  void close();

  // The database runs in WAL mode: a commit goes to the write-ahead log
  // (ombrix.db-wal), and the file ombrix.db alone is current only once a
  // checkpoint has copied the log into it.
  //
  // When the last write transaction was committed (a steady-clock time; the
  // clock's epoch before the first), and whether every write committed so far
  // has been checkpointed.
  std::chrono::steady_clock::time_point last_write() const;
  bool file_is_current() const { return settled_.load() == writes_.load(); }

  // Copies the write-ahead log into the database file, without waiting for
  // anyone; `truncate` waits for the other connections' readers and writers
  // (their busy time-out) and also empties the log. True when the file alone
  // is then current. Blocks on the disk: never on the event loop.
  bool checkpoint(bool truncate = false);

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class DbSession;
  std::unique_ptr<SQLite::Database> open_connection();
  int busy_wait_here() const;  // milliseconds
  void give_back(std::unique_ptr<SQLite::Database> conn);
  void note_write();

  std::filesystem::path path_;
  std::size_t pool_size_;
  std::atomic<std::thread::id> loop_thread_{};
  std::mutex mutex_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
  std::atomic<std::uint64_t> writes_{0};   // write transactions committed
  std::atomic<std::uint64_t> settled_{0};  // of which the file holds all
  std::atomic<std::chrono::steady_clock::rep> last_write_{0};
};

}  // namespace ombrix::db
