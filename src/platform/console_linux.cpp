/*
 * Saves copies of descriptors 1 and 2, then points the originals at pipes or at /dev/null. One
 * detached thread per pipe cuts the bytes into lines and hands them to the sink. write_console()
 * uses the saved copies, so a sink can print through it without its text coming back through the
 * pipe.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace ombrix::platform {

namespace {

std::atomic<int> g_console_out{1};
std::atomic<int> g_console_err{2};

// write() may take only part of the text, so the rest is offered again until nothing is left or a
// call fails.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads what the process writes to one stream and hands it on line by line.
void pump(int read_fd, Stream stream, LineSink on_line) {
  std::thread([read_fd, stream, on_line = std::move(on_line)] {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0, end;
      while ((end = pending.find('\n', start)) != std::string::npos) {
        on_line(stream, std::string_view(pending).substr(start, end - start));
        start = end + 1;
      }
      // Keeps only the unfinished tail: "ab\ncd" hands on "ab" and leaves "cd" for the next read.
      pending.erase(0, start);
    }
    if (!pending.empty()) on_line(stream, pending);
  }).detach();
}

// Makes `fd` (1 or 2) the writing end of a pipe read by pump().
void into_pipe(int fd, Stream stream, const LineSink& on_line) {
  int ends[2];
  // Without a pipe the stream stays where it was.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  ::dup2(ends[1], fd);
  ::close(ends[1]);
  pump(ends[0], stream, on_line);
}

}  // namespace

void write_console(Stream stream, std::string_view text) {
  write_all(stream == Stream::error ? g_console_err.load() : g_console_out.load(), text);
}

void redirect_standard_streams(LineSink on_line) {
  // Buffered text must leave before the switch, or it would end up in the new target.
  std::fflush(stdout);
  std::fflush(stderr);
  // The 3 is the lowest number allowed for the copy, which keeps it off the standard descriptors 0
  // to 2.
  g_console_out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  g_console_err = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (on_line) {
    into_pipe(1, Stream::output, on_line);
    into_pipe(2, Stream::error, on_line);
  } else if (const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC); devnull >= 0) {
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  // On a pipe stdout would be fully buffered and its lines would arrive late.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

}  // namespace ombrix::platform
