// The standard streams on Windows. A console is written in UTF-16
// (WriteConsoleW), which shows every character whatever the console's code
// page; a pipe or a file gets the UTF-8 bytes as they are. The redirection
// points the C library's descriptors 1 and 2 and the system's standard
// handles at pipes read on threads of their own, as the Linux file does.
#include "platform/console.hpp"

#include "platform/windows_support.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace ombrix::platform {

namespace {

// The handles the process started with (a console, a pipe, a file, or
// none), kept when the standard ones are pointed elsewhere.
std::atomic<HANDLE> g_console_out{::GetStdHandle(STD_OUTPUT_HANDLE)};
std::atomic<HANDLE> g_console_err{::GetStdHandle(STD_ERROR_HANDLE)};

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

HANDLE duplicate(HANDLE h) {
  HANDLE copy = nullptr;
  if (!usable(h)) return h;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return h;
  return copy;
}

void write_to(HANDLE h, std::string_view text) {
  if (!usable(h)) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    const std::wstring converted = windows::wide(text);
    std::wstring_view rest(converted);
    while (!rest.empty()) {
      DWORD wrote = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
      if (!::WriteConsoleW(h, rest.data(), want, &wrote, nullptr) || wrote == 0) return;
      rest.remove_prefix(wrote);
    }
    return;
  }
  while (!text.empty()) {
    DWORD wrote = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(h, text.data(), want, &wrote, nullptr) || wrote == 0) return;
    text.remove_prefix(wrote);
  }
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

// Points the C library's descriptor `fd` (1 or 2) and the system's standard
// handle at `to`, which it then owns.
void point(DWORD std_handle, int fd, HANDLE to) {
  const int crt = ::_open_osfhandle(reinterpret_cast<intptr_t>(to), _O_WRONLY | _O_BINARY);
  if (crt < 0) {
    ::CloseHandle(to);
    return;
  }
  if (crt != fd) {
    ::_dup2(crt, fd);
    ::_close(crt);  // closes `to`: `fd` holds a copy of its own
  }
  ::SetStdHandle(std_handle, reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
}

void into_pipe(DWORD std_handle, int fd, Stream stream, const LineSink& on_line) {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) return;
  point(std_handle, fd, write_end);
  // The reading end now belongs to the pump thread, which closes it when it ends.
  pump(read_end, stream, on_line);
}

}  // namespace

namespace windows {

bool console_reachable() { return usable(g_console_err.load()) || ::GetConsoleWindow() != nullptr; }

}  // namespace windows

void write_console(Stream stream, std::string_view text) {
  write_to(stream == Stream::error ? g_console_err.load() : g_console_out.load(), text);
}

void redirect_standard_streams(LineSink on_line) {
  std::fflush(stdout);
  std::fflush(stderr);
  g_console_out = duplicate(::GetStdHandle(STD_OUTPUT_HANDLE));
  g_console_err = duplicate(::GetStdHandle(STD_ERROR_HANDLE));
  if (on_line) {
    into_pipe(STD_OUTPUT_HANDLE, 1, Stream::output, on_line);
    into_pipe(STD_ERROR_HANDLE, 2, Stream::error, on_line);
  } else {
    HANDLE nul =
        ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) {
      point(STD_OUTPUT_HANDLE, 1, duplicate(nul));
      point(STD_ERROR_HANDLE, 2, nul);
    }
  }
  // The C library of Windows buffers a line-buffered stream fully.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace ombrix::platform
