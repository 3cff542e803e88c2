/*
 * Saves the current output and error handles for write_console(), then moves the standard streams
 * to pipes or to NUL. Each stream exists twice, as a Win32 standard handle and as a C runtime
 * descriptor, and point() changes both so that either way of writing is caught. A detached thread
 * per pipe splits what arrives into lines for the sink.
 */
#include "platform/console.hpp"

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace ombrix::platform {

namespace {

std::atomic<HANDLE> g_console_out{::GetStdHandle(STD_OUTPUT_HANDLE)};
std::atomic<HANDLE> g_console_err{::GetStdHandle(STD_ERROR_HANDLE)};

// Falls back to the handle it was given when that one is null or invalid, or when the duplication
// fails.
HANDLE duplicate(HANDLE h) {
  HANDLE copy = nullptr;
  if (!h || h == INVALID_HANDLE_VALUE) return h;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return h;
  return copy;
}

void pump(HANDLE read_end, Stream stream, LineSink on_line) {
  std::thread([read_end, stream, on_line = std::move(on_line)] {
    std::string pending;
    char buf[4096];
    DWORD n = 0;
    // ReadFile fails once the last writing end is closed, which ends the loop and lets the
    // unfinished line out.
    while (::ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0) {
      pending.append(buf, n);
      std::size_t start = 0, end;
      while ((end = pending.find('\n', start)) != std::string::npos) {
        std::string_view line = std::string_view(pending).substr(start, end - start);
        // Writers often end lines with "\r\n": "ok\r\n" reaches the sink as "ok".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        on_line(stream, line);
        start = end + 1;
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) on_line(stream, pending);
    ::CloseHandle(read_end);
  }).detach();
}

// Points the standard handle and the C runtime's descriptor (1 or 2) at `to`.
void point(DWORD std_handle, int fd, HANDLE to) {
  ::SetStdHandle(std_handle, to);
  // Binary mode keeps the C runtime from turning "\n" into "\r\n" on this descriptor.
  const int crt = ::_open_osfhandle(reinterpret_cast<intptr_t>(to), _O_WRONLY | _O_BINARY);
  if (crt >= 0) {
    ::_dup2(crt, fd);
    ::_close(crt);
  }
}

void into_pipe(DWORD std_handle, int fd, Stream stream, const LineSink& on_line) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return;
  point(std_handle, fd, write_end);
  // The reading end now belongs to the pump thread, which closes it when it ends.
  pump(read_end, stream, on_line);
}

}  // namespace

void write_console(Stream stream, std::string_view text) {
  HANDLE h = stream == Stream::error ? g_console_err.load() : g_console_out.load();
  // A process started without a terminal may have no such handle; the text is then dropped.
  if (!h || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD wrote = 0;
    if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote == 0) return;
    text.remove_prefix(wrote);
  }
}

void redirect_standard_streams(LineSink on_line) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Must come before into_pipe() or point(): afterwards GetStdHandle returns the new target, not
  // the terminal.
  g_console_out = duplicate(::GetStdHandle(STD_OUTPUT_HANDLE));
  g_console_err = duplicate(::GetStdHandle(STD_ERROR_HANDLE));
  if (on_line) {
    into_pipe(STD_OUTPUT_HANDLE, 1, Stream::output, on_line);
    into_pipe(STD_ERROR_HANDLE, 2, Stream::error, on_line);
  } else {
    HANDLE nul =
        ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) {
      point(STD_OUTPUT_HANDLE, 1, nul);
      point(STD_ERROR_HANDLE, 2, duplicate(nul));
    }
  }
  // Unbuffered, because the Microsoft runtime treats _IOLBF as full buffering and lines would
  // arrive late.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace ombrix::platform
