// The desktop on Windows: MessageBoxW, the shell's associations
// (ShellExecuteExW), GetTempPathW, and PowerShell's Start-Process for the
// visible elevated start of an installer. Texts cross the interface as UTF-8
// and the Win32 calls as UTF-16.
#include "platform/desktop.hpp"

#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "platform/windows_support.hpp"

#include <shellapi.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::platform {

namespace {

using windows::wide;

// Boxes are native windows here until set_native_dialogs(false) is called.
std::atomic<bool> g_native{true};

// MessageBoxW may be called from any thread: each box runs its own modal loop.
int message_box(const std::string& title, const std::string& text, UINT flags) {
  // The box has no owner window, so the two extra flags bring it to the front, where it would
  // otherwise risk opening behind other windows.
  return MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), flags | MB_SETFOREGROUND | MB_TOPMOST);
}

bool shell_open(const std::wstring& target) { return windows::shell_execute(L"open", target, {}) > 32; }

// Windows PowerShell where every Windows has it, never one found first on
// the search path (the working folder is searched before it).
std::wstring powershell_program() {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"powershell.exe";
  return std::wstring(system, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// Base64 of the UTF-16LE bytes, the form of PowerShell's -EncodedCommand.
std::wstring encoded_command(const std::wstring& script) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes;
  // Low byte first gives little-endian order. wchar_t is 16 bits on Windows, so a character
  // outside the basic plane passes through as its two surrogates.
  for (wchar_t c : script) {
    bytes.push_back(static_cast<unsigned char>(c & 0xff));
    bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xff));
  }
  std::wstring out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes; missing bytes count as 0 and show as
    // "=". For "A" the bytes are 41 00 (hex), v is 0x410000, the indexes are 16, 16 and 0, and the
    // result is "QQA=".
    const unsigned v = (bytes[i] << 16) | ((i + 1 < bytes.size() ? bytes[i + 1] : 0) << 8) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += static_cast<wchar_t>(alphabet[(v >> 18) & 63]);
    out += static_cast<wchar_t>(alphabet[(v >> 12) & 63]);
    out += i + 1 < bytes.size() ? static_cast<wchar_t>(alphabet[(v >> 6) & 63]) : L'=';
    out += i + 2 < bytes.size() ? static_cast<wchar_t>(alphabet[v & 63]) : L'=';
  }
  return out;
}

// A PowerShell literal: between single quotes, each quote doubled, so that
// the path is never read as code.
std::wstring powershell_literal(const std::wstring& text) {
  std::wstring out = L"'";
  for (wchar_t c : text) {
    out += c;
    // PowerShell accepts these typographic quotes as single quotes too, so they could also end the
    // literal. A path C:\l'app becomes 'C:\l''app'.
    if (c == L'\'' || c == L'\u2018' || c == L'\u2019' || c == L'\u201a' || c == L'\u201b') out += c;
  }
  return out + L"'";
}

// Reads a pipe to its end on a thread of its own.
std::thread drain(HANDLE pipe, std::string& into) {
  // The thread writes straight into the caller's string, which must outlive it and must not be
  // read before the join. It ends when no writing end of the pipe is open any more.
  return std::thread([pipe, &into] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
  });
}

}  // namespace

// No window thread is recorded here, since each box runs its own loop on the thread that asks.
bool display_available() { return true; }

void set_native_dialogs(bool on) { g_native = on; }
bool native_dialogs() { return g_native; }

void error_box(const std::string& title, const std::string& text) {
  if (!g_native) return show_error(title, text);
  message_box(title, text, MB_OK | MB_ICONERROR);
}

void info_box(const std::string& title, const std::string& text) {
  if (!g_native) return show_info(title, text);
  message_box(title, text, MB_OK | MB_ICONINFORMATION);
}

bool yes_no_box(const std::string& title, const std::string& text) {
  if (!g_native) {
    show_info(title, text);
    return false;
  }
  // Anything but IDYES counts as no, including the 0 returned when the box could not be shown.
  return message_box(title, text, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

bool open_url(const std::string& url) { return shell_open(wide(url)); }

bool open_file(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  return !ec && shell_open(absolute.native());
}

std::filesystem::path temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed, and buf holds no usable path. With MAX_PATH at 260 the buffer has 262 places, so 261
  // is the longest valid answer.
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::temp_directory_path();
  return std::filesystem::path(std::wstring(buf, n));
}

// The temporary folder of Windows lies in the user's own profile, which
// other users cannot enter.
std::filesystem::path user_temp_subfolder(const std::string& name) {
  const std::filesystem::path folder = temp_folder() / path_from_utf8(name);
  std::filesystem::create_directories(folder);
  return folder;
}

ElevatedLaunch launch_elevated_visible(const std::filesystem::path& installer, std::chrono::seconds limit) {
  const std::wstring script = L"$ErrorActionPreference = 'Stop'; Start-Process -FilePath " +
                              powershell_literal(installer.native()) + L" -Verb RunAs -WindowStyle Normal";
  std::wstring command = L"\"" + powershell_program() +
                         L"\" -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
                         encoded_command(script);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0))
    return {-1, "CreatePipe a échoué (" + std::to_string(GetLastError()) + ")"};
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      nullptr, &startup, &process);
  const DWORD start_error = GetLastError();
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    return {-1, "powershell.exe n'a pas pu démarrer (" + std::to_string(start_error) + ")"};
  }

  std::string out, err;
  std::thread out_reader = drain(out_read, out);
  std::thread err_reader = drain(err_read, err);
  DWORD status = 0;
  bool timed_out = false;
  const auto ms = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  if (WaitForSingleObject(process.hProcess, ms) == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    status = 1;
    timed_out = true;
  } else {
    GetExitCodeProcess(process.hProcess, &status);
  }
  out_reader.join();
  err_reader.join();
  CloseHandle(out_read);
  CloseHandle(err_read);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (timed_out) return {1, "délai de " + std::to_string(limit.count()) + " s dépassé"};
  return {static_cast<int>(status), err.empty() ? out : err};
}

}  // namespace ombrix::platform
