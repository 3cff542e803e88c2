// The few services of the operating system the server uses, one interface for
// every platform: message boxes, the executable's own location, opening a
// file or an address with the application the system associates with it,
// durable file-system steps (flushing to disk, swapping two folders at once),
// private temporary folders, starting a program with elevation, the
// environment and the data root's place, calendar time and the requests to
// stop. Files, sockets and the standard streams have headers of their own
// (files.hpp, network.hpp, console.hpp).
// Each platform implements it in its own files (<topic>_<platform>.cpp).
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// A message written to the terminal the process was started from (errors
// to its standard error). On Windows a process without a terminal (started
// from the desktop) shows a native message box with one OK button instead.
void show_error(const std::string& title, const std::string& text);
void show_info(const std::string& title, const std::string& text);

// The running executable's file, links resolved.
std::filesystem::path executable_path();

// Opens a file or URL with the associated application; false on failure.
bool open_with_default_application(const std::string& target);

// Flushes a file's or a folder's content and metadata to disk (a folder: the
// names it holds). Throws std::filesystem::filesystem_error on failure.
// Windows flushes a folder where its file system can; renames there are
// written through (rename_path), so that a folder it cannot flush has
// nothing left to write.
void sync_path(const std::filesystem::path& path);

// Flushes every file and folder below `root`, and `root` itself (Linux: one
// flush of the whole file system that holds it).
void sync_tree(const std::filesystem::path& root);

// Swaps two existing entries of one file system in a single step: no moment
// exists where either name is missing. False when the file system cannot do
// it (the caller falls back to two renames); throws
// std::filesystem::filesystem_error for any other failure.
bool exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates a new folder readable only by the current user in the system's
// temporary folder, named `prefix` followed by a unique random part. Throws
// std::filesystem::filesystem_error on failure.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

// Asks the shell to open `file` with the verb "runas" (elevation prompt),
// the given parameters (UTF-8), no working folder and a normal window. Returns the
// shell's value (32 or less is a failure); nothing where the system has no
// such prompt.
std::optional<long long> shell_open_elevated(const std::filesystem::path& file, const std::string& parameters);

// ---- the environment

// A variable of the process environment, as UTF-8 (Windows reads it as
// UTF-16); nothing when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// Sets an environment variable of the process (UTF-8), or removes it when
// `value` is nothing.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// Sets an environment variable of the process (UTF-8) unless it is set
// already.
void set_environment_default(const std::string& name, const std::string& value);

// The per-machine data root: on Windows the folder named by PROGRAMDATA
// (C:\ProgramData when unset) then "Ombrix"; elsewhere the home folder then
// ".ombrix", absolute with links resolved. `env` looks a variable up.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string&)>;
std::filesystem::path default_data_root(const EnvironmentLookup& env);

// Where the desktop launcher finds ombrix.ini and writes its log when the
// platform fixes the place whatever the data root: on Windows the folder
// named by PROGRAMDATA in the environment (C:\ProgramData when
// unset) then "Ombrix"; nothing elsewhere (the data root serves).
std::optional<std::filesystem::path> fixed_launcher_root();

// The process runs with the system's full rights (root; an elevated
// administrator on Windows).
bool running_with_full_rights();

// ---- calendar time

// The calendar fields of a time, in the local time zone or in UTC.
std::tm local_calendar(std::time_t t);
std::tm utc_calendar(std::time_t t);
// The time that UTC calendar fields name.
std::time_t from_utc_calendar(std::tm fields);

// ---- requests to stop

// Ctrl+C and the system's request to end the process (SIGINT and SIGTERM;
// on Windows the console's Ctrl+C, Ctrl+Break and close events), waited for
// rather than handled. Made before any other thread starts, so that no other
// thread receives them; once it is destroyed they end the process again.
class StopRequests {
 public:
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // True when a stop was asked within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrix::platform
