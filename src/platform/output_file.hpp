// A file that the server writes as it receives it (a guest's photo, a logo, an
// archive): created new, written in large pieces, its writing to the disk
// started while the rest still arrives, so that the flush that makes it
// durable has little left to do. One class for every platform, each with its
// own implementation file (the handle is the system's own: a descriptor on
// Linux, a HANDLE on Windows).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace ombrix::platform {

class OutputFile {
#ifdef _WIN32
  using Native = void*;
  static constexpr Native kNone = nullptr;
#else
  using Native = int;
  static constexpr Native kNone = -1;
#endif

 public:
  OutputFile() = default;
  // Creates `path`, which must not exist yet (a link in its place is not
  // followed). Throws std::filesystem::filesystem_error.
  static OutputFile create_new(const std::filesystem::path& path);

  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept
      : handle_(std::exchange(other.handle_, kNone)), path_(std::move(other.path_)), written_(other.written_),
        writeback_from_(other.writeback_from_) {}
  OutputFile& operator=(OutputFile&& other) noexcept {
    if (this != &other) {
      close_quietly();
      handle_ = std::exchange(other.handle_, kNone);
      path_ = std::move(other.path_);
      written_ = other.written_;
      writeback_from_ = other.writeback_from_;
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_open() const { return handle_ != kNone; }
  // Appends all of `data`. Throws std::filesystem::filesystem_error (disk full,
  // I/O error).
  void write(std::string_view data);
  // Asks the system to start writing to the disk what was written since the
  // last call, without waiting for it (a hint: where the system has no such
  // call it does nothing).
  void start_writeback();
  // Waits until the data written so far, and what is needed to read it back
  // (its size), is on the disk. Throws std::filesystem::filesystem_error.
  void sync_data();
  // Closes the file; throws std::filesystem::filesystem_error when the system
  // reports a failure of the last writes.
  void close();

  std::uint64_t size() const { return written_; }

 private:
  OutputFile(Native handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void close_quietly() noexcept;

  Native handle_ = kNone;
  std::filesystem::path path_;    // for the messages of its failures
  std::uint64_t written_ = 0;
  std::uint64_t writeback_from_ = 0;  // what start_writeback() has not yet asked for
};

}  // namespace ombrix::platform
