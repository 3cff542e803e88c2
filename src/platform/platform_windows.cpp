/*
 * Supplies the platform services on Win32: message boxes, paths, opening and elevating through the
 * shell, flushing, temporary folders, environment, calendar time and stop requests. Text arrives
 * as UTF-8 and is widened before it reaches the system's wide-character calls. File-system
 * failures become filesystem_error built from the thread's last error code, which therefore has to
 * be read or saved before another system call replaces it. Stop requests work through one
 * process-wide event: the console handler sets it and StopRequests::wait_for waits on it.
 */
#include "platform/platform.hpp"

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <shellapi.h>  // after windows.h

#include <cstdlib>
#include <random>
#include <system_error>
#include <vector>

namespace ombrix::platform {

namespace fs = std::filesystem;

namespace {

// Converts in two calls: the first, without a buffer, only returns the length needed, and the
// second fills the string. The input length is passed explicitly, so no terminating zero is
// counted or needed.
std::wstring wide(std::string_view utf8) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Takes the error code from GetLastError() itself, so call it straight after the failing call, or
// put the saved code back first as sync_path does.
[[noreturn]] void fail(const char* what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

void message_box(const std::string& title, const std::string& text, UINT icon) {
  ::MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | icon | MB_SETFOREGROUND);
}

}  // namespace

void show_error(const std::string& title, const std::string& text) { message_box(title, text, MB_ICONERROR); }
void show_info(const std::string& title, const std::string& text) { message_box(title, text, MB_ICONINFORMATION); }

fs::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut, so the buffer doubles (260, 520,
    // 1040 characters) until the result is smaller. That result excludes the terminator, so
    // resizing to it leaves exactly the path.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(buf), ec);
  // When links cannot be resolved, the path as the system gave it is still usable.
  return ec ? fs::path(buf) : resolved;
}

bool open_with_default_application(const std::string& target) {
  const auto rc = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number dressed as a handle: above 32 is success, anything else an
  // error code.
  return rc > 32;
}

void sync_path(const fs::path& path) {
  // FILE_FLAG_BACKUP_SEMANTICS opens folders too.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("sync", path);
  const BOOL flushed = ::FlushFileBuffers(h);
  // Saved at once because CloseHandle and the folder test below may change the last error; it is
  // restored before fail() reads it.
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  // NTFS journals the names a folder holds: a folder that cannot be flushed
  // has nothing left to write.
  if (!flushed && !fs::is_directory(path)) {
    ::SetLastError(err);
    fail("sync", path);
  }
}

// No call flushes a whole volume for an ordinary user: each file is flushed.
void sync_tree(const fs::path& root) {
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
    if (it->is_regular_file()) sync_path(it->path());
  sync_path(root);
}

// Windows has no single step that swaps two folders.
bool exchange_paths(const fs::path&, const fs::path&) { return false; }

fs::path make_private_temp_dir(std::string_view prefix) {
  // The user's own temporary folder (under the profile) is not shared with
  // other users; the name is made unique by a random part.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / (std::string(prefix) + std::to_string(random()) + std::to_string(random()));
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    // Only a name already taken is worth another random name; any other error, such as a missing
    // parent folder or refused access, is reported at once.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) fail("mkdtemp", candidate);
  }
  fail("mkdtemp", fs::temp_directory_path());
}

std::optional<long long> shell_open_elevated(const fs::path& file, const std::string& parameters) {
  const std::wstring params = wide(parameters);
  const auto rc = reinterpret_cast<INT_PTR>(::ShellExecuteW(
      nullptr, L"runas", file.c_str(), params.empty() ? nullptr : params.c_str(), nullptr, SW_SHOWNORMAL));
  return static_cast<long long>(rc);
}

// ---- the environment

void set_environment_default(const std::string& name, const std::string& value) {
  const std::wstring key = wide(name);
  if (::_wgetenv(key.c_str())) return;
  ::_wputenv_s(key.c_str(), wide(value).c_str());
}

fs::path default_data_root(const EnvironmentLookup& env) {
  const auto program_data = env("PROGRAMDATA");
  // An empty PROGRAMDATA counts as unset, since it would otherwise give a relative path. A value
  // of D:\Data leads to D:\Data\Ombrix.
  const fs::path base =
      program_data && !program_data->empty() ? fs::path(wide(*program_data)) : fs::path(L"C:\\ProgramData");
  return base / "Ombrix";
}

std::optional<fs::path> fixed_launcher_root() { return fs::path(L"C:\\ProgramData\\Ombrix"); }

bool running_with_full_rights() {
  HANDLE token = nullptr;
  // Failing to open or query the token counts as not elevated, so the answer is true only when
  // Windows confirms it.
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  ::CloseHandle(token);
  return ok && elevation.TokenIsElevated;
}

// ---- calendar time

std::tm local_calendar(std::time_t t) {
  std::tm fields{};
  ::localtime_s(&fields, &t);
  return fields;
}

std::tm utc_calendar(std::time_t t) {
  std::tm fields{};
  ::gmtime_s(&fields, &t);
  return fields;
}

// _mkgmtime reads the fields as UTC, where mktime would apply the local zone. It may normalise
// them, which touches only this by-value copy.
std::time_t from_utc_calendar(std::tm fields) { return ::_mkgmtime(&fields); }

// ---- requests to stop

namespace {

// Global because a console handler receives no user pointer. There is one slot, so only one
// StopRequests may be alive at a time.
HANDLE g_stop_event = nullptr;

// Windows calls this on a thread of its own, so it only sets the event and leaves the stopping to
// whoever waits. For Ctrl+C and Ctrl+Break, TRUE also keeps the default handler from ending the
// process.
BOOL WINAPI on_console_event(DWORD kind) {
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_stop_event) ::SetEvent(g_stop_event);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

// Empty because the event lives in g_stop_event; the type must still be complete here for
// unique_ptr to create and destroy it.
struct StopRequests::State {};

StopRequests::StopRequests() : state_(std::make_unique<State>()) {
  // Manual reset (the TRUE): once set, the event stays set, so later waits also see the stop. It
  // exists before the handler is registered, so an early Ctrl+C is not lost.
  g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The handler is unregistered before the event is closed, so a console event arriving afterwards
// does not use a closed handle.
StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  if (g_stop_event) ::CloseHandle(g_stop_event);
  g_stop_event = nullptr;
}

bool StopRequests::wait_for(std::chrono::milliseconds timeout) {
  return g_stop_event && ::WaitForSingleObject(g_stop_event, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
}

}  // namespace ombrix::platform
