/*
 * Answers the platform calls with Linux and POSIX system functions: starting programs, flushing to
 * disk, swapping paths, environment, calendar time and stop signals. Failures follow two patterns:
 * file operations that must not go unnoticed throw filesystem_error with the errno value, while
 * lookups and launches report through an empty or false result. Most functions stand alone, but
 * StopRequests changes the signal mask of the thread that makes it, so it has to exist before the
 * threads that should inherit that mask.
 */
#include "platform/platform.hpp"

#include "platform/console.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

extern char** environ;

namespace ombrix::platform {

namespace {

// True means that the program was started; its exit status is not looked at. The arguments go to
// it as separate strings without a shell, so spaces or quotes in a target need no escaping.
bool run_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the argument list by this null pointer.
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  return true;
}

}  // namespace

void show_error(const std::string& title, const std::string& text) {
  write_console(Stream::error, title + "\n" + text + "\n");
}

void show_info(const std::string& title, const std::string& text) {
  write_console(Stream::output, title + ": " + text + "\n");
}

std::filesystem::path executable_path() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running binary, so the result depends neither on
  // argv[0] nor on the current directory. An unreadable link gives an empty path.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

bool open_with_default_application(const std::string& target) { return run_detached({"xdg-open", target}); }

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

// Opens `path` and runs `flush` (fsync or syncfs) on it.
void flush_with(const std::filesystem::path& path, int open_flags, int (*flush)(int)) {
  // O_NOFOLLOW makes a symbolic link as the last step an error instead of flushing what it points
  // to; O_DIRECTORY from sync_tree likewise refuses a plain file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | open_flags);
  if (fd < 0) fail("sync", path, errno);
  if (flush(fd) != 0) {
    // close may overwrite errno, so the flush's own error is kept first.
    const int err = errno;
    ::close(fd);
    fail("sync", path, err);
  }
  ::close(fd);
}

}  // namespace

void sync_path(const std::filesystem::path& path) { flush_with(path, 0, ::fsync); }

// One flush of the file system that holds the tree: every file and folder
// below root is on disk afterwards, at the cost of one journal commit rather
// than one per file.
void sync_tree(const std::filesystem::path& root) { flush_with(root, O_DIRECTORY, ::syncfs); }

bool exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  // These errors mean that the swap cannot be done here (flag or call not supported, or two file
  // systems), so false lets the caller choose another way. Others, such as a missing path, throw.
  if (errno == EINVAL || errno == ENOSYS || errno == EXDEV) return false;
  throw std::filesystem::filesystem_error("exchange", a, b, std::error_code(errno, std::generic_category()));
}

std::filesystem::path make_private_temp_dir(std::string_view prefix) {
  // mkdtemp replaces the six X's in this very string, which is why it is a modifiable local and is
  // returned afterwards as the folder's real name.
  std::string pattern = (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", pattern, errno);  // mode 0700
  return pattern;
}

std::optional<long long> shell_open_elevated(const std::filesystem::path&, const std::string&) { return std::nullopt; }

// ---- the environment

std::optional<std::string> environment_variable(const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) return std::string(value);
  return std::nullopt;
}

// No value removes the variable; an empty string keeps it, set to nothing.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), /*overwrite=*/1);
  else ::unsetenv(name.c_str());
}

void set_environment_default(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
}

std::filesystem::path default_data_root(const EnvironmentLookup& env) {
  namespace fs = std::filesystem;
  const auto home = env("HOME");
  // An unset and an empty HOME count the same: the data then goes below the current directory.
  const fs::path base = home && !home->empty() ? fs::path(*home) : fs::current_path();
  std::error_code ec;
  // weakly_canonical accepts a folder that does not exist yet and resolves links in the part that
  // does. If it fails, the unresolved absolute path serves.
  fs::path root = fs::weakly_canonical(fs::absolute(base / ".ombrix"), ec);
  return ec ? fs::absolute(base / ".ombrix") : root;
}

std::optional<std::filesystem::path> fixed_launcher_root() { return std::nullopt; }

bool running_with_full_rights() { return ::geteuid() == 0; }

// ---- calendar time

std::tm local_calendar(std::time_t t) {
  std::tm fields{};
  ::localtime_r(&t, &fields);
  return fields;
}

std::tm utc_calendar(std::time_t t) {
  std::tm fields{};
  ::gmtime_r(&t, &fields);
  return fields;
}

// timegm normalises the fields it is given; taking them by value keeps the caller's copy
// unchanged.
std::time_t from_utc_calendar(std::tm fields) { return ::timegm(&fields); }

// ---- requests to stop

struct StopRequests::State {
  sigset_t signals{};
};

// Blocking comes before any waiting: an unblocked SIGINT or SIGTERM would take its usual effect,
// while a blocked one stays pending until wait_for collects it, even if it arrives between two
// calls.
StopRequests::StopRequests() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->signals);
  sigaddset(&state_->signals, SIGINT);
  sigaddset(&state_->signals, SIGTERM);
  // Threads started from here on inherit the mask: only wait_for takes them.
  ::pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
}

// The signals reach this thread again with their usual effect (threads
// started meanwhile keep them blocked and leave them to it).
StopRequests::~StopRequests() { ::pthread_sigmask(SIG_UNBLOCK, &state_->signals, nullptr); }

bool StopRequests::wait_for(std::chrono::milliseconds timeout) {
  // timespec wants whole seconds and the rest in nanoseconds: 2500 ms becomes 2 s and 500000000
  // ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
  return ::sigtimedwait(&state_->signals, nullptr, &wait) > 0;
}

}  // namespace ombrix::platform
