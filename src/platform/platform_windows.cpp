// platform.hpp on Windows: the shell (ShellExecuteExW), wide file calls on
// long paths, the environment as UTF-16, the console's control events as the
// requests to stop.
#include "platform/platform.hpp"

#include "platform/console.hpp"
#include "platform/path_text.hpp"
#include "platform/windows_support.hpp"

#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <system_error>
#include <vector>

namespace ombrix::platform {

namespace fs = std::filesystem;

using windows::long_path;
using windows::wide;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, DWORD err) {
  throw fs::filesystem_error(what, p, windows::error_from(err));
}

void message_box(const std::string& title, const std::string& text, UINT icon) {
  ::MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | icon | MB_SETFOREGROUND);
}

// The shell may hand a verb to extensions that need COM on the calling
// thread: each call has it for its own length (a thread that has it
// already keeps it as it is).
struct ComForShell {
  HRESULT initialised = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComForShell() {
    if (SUCCEEDED(initialised)) ::CoUninitialize();
  }
};

}  // namespace

// The value ShellExecute would give, whatever ShellExecuteExW reports.
INT_PTR windows::shell_execute(const wchar_t* verb, const std::wstring& file, const std::wstring& parameters) {
  ComForShell com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL started = ::ShellExecuteExW(&info);
  const DWORD err = started ? ERROR_SUCCESS : ::GetLastError();
  if (info.hProcess) ::CloseHandle(info.hProcess);
  const auto value = reinterpret_cast<INT_PTR>(info.hInstApp);
  if (started) return value > 32 ? value : 33;
  if (value > 0 && value <= 32) return value;
  // The shell's values for the errors it reports through GetLastError
  // (they share their numbers where both have one); a refused elevation
  // prompt reads as access denied.
  switch (err) {
    case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND: return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANCELLED: return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return SE_ERR_OOM;
    case ERROR_BAD_FORMAT: return ERROR_BAD_FORMAT;
    case ERROR_NO_ASSOCIATION: return SE_ERR_NOASSOC;
    case ERROR_DLL_NOT_FOUND: return SE_ERR_DLLNOTFOUND;
    default: return 0;
  }
}

namespace {

// A handle to `path` that can be flushed: folders open with backup
// semantics.
HANDLE open_to_flush(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Flushes a file; a folder where the file system lets it (NTFS flushes its
// journal with it). A folder it does not let has nothing left to write: the
// names it holds were written through when they were made (rename_path).
void flush(const std::wstring& path, const fs::path& shown) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail("sync", shown, ::GetLastError());
  const bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
  HANDLE h = open_to_flush(path);
  if (h == INVALID_HANDLE_VALUE) {
    if (folder) return;
    fail("sync", shown, ::GetLastError());
  }
  const BOOL flushed = ::FlushFileBuffers(h);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!flushed && !folder) fail("sync", shown, err);
}

void flush_below(const std::wstring& folder, const fs::path& shown) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) fail("sync", shown, ::GetLastError());
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    const std::wstring entry = folder + L"\\" + found.cFileName;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;  // a link: what it names is elsewhere
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) flush_below(entry, shown);
    else flush(entry, shown);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  flush(folder, shown);
}

// The current user's SID in text ("S-1-5-21-..."), or empty.
std::wstring current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring text;
  if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return text;
}

// A security descriptor that lets the current user (and the system) do
// everything and the administrators read and run: an installer downloaded
// there may be started elevated as another administrator. Nothing is
// inherited from the folder above. Null when it cannot be made.
PSECURITY_DESCRIPTOR private_folder_descriptor() {
  const std::wstring user = current_user_sid();
  if (user.empty()) return nullptr;
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)(A;OICI;FRFX;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return nullptr;
  return descriptor;
}

}  // namespace

void show_error(const std::string& title, const std::string& text) {
  if (!windows::console_reachable()) return message_box(title, text, MB_ICONERROR);
  write_console(Stream::error, title + "\n" + text + "\n");
}

void show_info(const std::string& title, const std::string& text) {
  if (!windows::console_reachable()) return message_box(title, text, MB_ICONINFORMATION);
  write_console(Stream::output, title + ": " + text + "\n");
}

fs::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A program started through a long path is named with its "\\?\" prefix:
  // dropped where the plain form serves.
  if (buf.rfind(L"\\\\?\\", 0) == 0 && buf.rfind(L"\\\\?\\UNC\\", 0) != 0 && buf.size() - 4 < MAX_PATH) buf.erase(0, 4);
  return fs::path(buf);
}

bool open_with_default_application(const std::string& target) {
  return windows::shell_execute(L"open", wide(target), {}) > 32;
}

void sync_path(const fs::path& path) { flush(long_path(path), path); }

// No call flushes a whole volume for an ordinary user: each file is flushed.
void sync_tree(const fs::path& root) {
  const std::wstring top = long_path(root);
  const DWORD attributes = ::GetFileAttributesW(top.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail("sync", root, ::GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) flush_below(top, root);
  else flush(top, root);
}

// Windows has no single step that swaps two folders.
bool exchange_paths(const fs::path&, const fs::path&) { return false; }

fs::path make_private_temp_dir(std::string_view prefix) {
  // Under the user's own temporary folder, with an access list of its own.
  const fs::path base = fs::temp_directory_path();
  PSECURITY_DESCRIPTOR descriptor = private_folder_descriptor();
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  std::random_device random;
  DWORD err = ERROR_ALREADY_EXISTS;
  fs::path made;
  for (int attempt = 0; attempt < 100 && made.empty(); ++attempt) {
    char unique[17];
    std::snprintf(unique, sizeof unique, "%08x%08x", random(), random());
    const fs::path candidate = base / path_from_utf8(std::string(prefix) + unique);
    if (::CreateDirectoryW(long_path(candidate).c_str(), descriptor ? &security : nullptr)) made = candidate;
    else if ((err = ::GetLastError()) != ERROR_ALREADY_EXISTS) break;
  }
  if (descriptor) ::LocalFree(descriptor);
  if (made.empty()) fail("mkdtemp", base, err);
  return made;
}

std::optional<long long> shell_open_elevated(const fs::path& file, const std::string& parameters) {
  return static_cast<long long>(windows::shell_execute(L"runas", file.native(), wide(parameters)));
}

// ---- the environment

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring key = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return windows::narrow(value);
    }
    value.resize(n);
  }
}

// The C library's copy and the system's both (what libraries read with
// getenv, and what child processes inherit); an empty value removes.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

void set_environment_default(const std::string& name, const std::string& value) {
  if (!environment_variable(name)) set_environment_variable(name, value);
}

fs::path default_data_root(const EnvironmentLookup& env) {
  const auto program_data = env("PROGRAMDATA");
  fs::path base = program_data && !program_data->empty() ? path_from_utf8(*program_data) : fs::path(L"C:\\ProgramData");
  if (!base.is_absolute()) {
    std::error_code ec;
    base = fs::absolute(base, ec);
  }
  return base / L"Ombrix";
}

std::optional<fs::path> fixed_launcher_root() { return default_data_root(environment_variable); }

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

// Made once and kept for the process's life: a control event runs its
// handler on a thread of its own, which may still hold them when the
// requests are given up.
HANDLE stop_asked() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
HANDLE stop_done() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}
std::atomic<bool> g_taking{false};

// The system ends the process once the handler of a closing console (or of
// a log-off, a shutdown) returns, and after 5 seconds at the latest: the
// handler waits there until the server has stopped and the requests have
// been given up, within that time.
constexpr DWORD kCloseGrace = 4500;

BOOL WINAPI on_console_event(DWORD kind) {
  if (!g_taking) return FALSE;
  switch (kind) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: ::SetEvent(stop_asked()); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(stop_asked());
      ::WaitForSingleObject(stop_done(), kCloseGrace);
      return TRUE;
    default: return FALSE;
  }
}

}  // namespace

// Empty because the event lives in g_stop_event; the type must still be complete here for
// unique_ptr to create and destroy it.
struct StopRequests::State {};

StopRequests::StopRequests() : state_(std::make_unique<State>()) {
  ::ResetEvent(stop_asked());
  ::ResetEvent(stop_done());
  g_taking = true;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// The events end the process again; a closing console's handler still
// waiting is let go.
StopRequests::~StopRequests() {
  g_taking = false;
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
  ::SetEvent(stop_done());
}

bool StopRequests::wait_for(std::chrono::milliseconds timeout) {
  const auto ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
  return ::WaitForSingleObject(stop_asked(), ms) == WAIT_OBJECT_0;
}

}  // namespace ombrix::platform
