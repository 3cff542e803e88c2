/*
 * Implements OutputFile on a POSIX descriptor. write() appends until the system has taken every
 * byte and counts them in written_; start_writeback() queues the range from writeback_from_ up to
 * that count, so that sync_data() has less left to wait for. close() reports a failure, while the
 * destructor discards it.
 */
#include "platform/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace ombrix::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

OutputFile OutputFile::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", path, errno);
  return OutputFile(fd, path);
}

OutputFile::~OutputFile() { close_quietly(); }

void OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    // A call may take only part: of 10000 bytes it can accept 4096, and the loop then sends the
    // other 5904.
    const ssize_t n = ::write(handle_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in; going on would loop forever.
    if (n <= 0) fail("write", path_, n < 0 ? errno : EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
}

void OutputFile::start_writeback() {
  if (written_ == writeback_from_) return;
  // Queues the range for writing and returns; the final fdatasync waits for
  // what is still in flight.
  ::sync_file_range(handle_, static_cast<off_t>(writeback_from_), static_cast<off_t>(written_ - writeback_from_),
                    SYNC_FILE_RANGE_WRITE);
  writeback_from_ = written_;
}

void OutputFile::sync_data() {
  if (::fdatasync(handle_) != 0) fail("fdatasync", path_, errno);
}

void OutputFile::close() {
  // The handle is cleared first because Linux releases the descriptor even when close fails;
  // closing it again from the destructor could hit a descriptor reused elsewhere.
  const int fd = std::exchange(handle_, kNone);
  if (fd != kNone && ::close(fd) != 0) fail("close", path_, errno);
}

void OutputFile::close_quietly() noexcept {
  if (handle_ != kNone) ::close(handle_);
  handle_ = kNone;
}

}  // namespace ombrix::platform
