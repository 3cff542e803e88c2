// Files through the operating system's own calls, where the standard library
// has no equivalent: a file kept open while it is sent or read in blocks,
// writes that are flushed to disk, and opening a path below a served folder
// with the system refusing every step outside it (links included).
//
// Failures are reported through a std::error_code (the system's error), so
// that each caller words its own message. Each platform implements this in
// files_<platform>.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

namespace ombrix::platform {

// A file descriptor (Linux) or a HANDLE (Windows).
using NativeFile = std::intptr_t;
inline constexpr NativeFile kNoFile = -1;

// An open file, closed when it is destroyed.
class File {
 public:
  File() = default;
  explicit File(NativeFile handle) : handle_(handle) {}
  ~File();
  File(File&& other) noexcept : handle_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return handle_ != kNoFile; }
  NativeFile native() const { return handle_; }
  NativeFile release();
  // Closes it now; the error is what the system reports for writes it had
  // not finished.
  std::error_code close();

 private:
  NativeFile handle_ = kNoFile;
};

struct FileInfo {
  bool regular = false;          // a regular file (not a folder, a device, ...)
  std::uint64_t size = 0;        // bytes
  std::int64_t modified_ns = 0;  // last change of its content, since the Unix epoch

  // The whole seconds of modified_ns (rounded down).
  std::int64_t modified_seconds() const {
    return modified_ns >= 0 ? modified_ns / 1000000000 : -((999999999 - modified_ns) / 1000000000);
  }
};

// Opens an existing file for reading; with `follow_links` false a link at the
// last step is refused.
File open_for_reading(const std::filesystem::path& path, std::error_code& ec, bool follow_links = true);

// Creates a file for writing, or empties the one there (readable by everyone,
// writable by its owner); a link at the last step is refused.
File create_for_writing(const std::filesystem::path& path, std::error_code& ec);

// Writes all of `data` at the file's position.
void write_all(File& file, std::string_view data, std::error_code& ec);

// Reads up to out.size() bytes from `offset`; fewer only at the end of the
// file.
std::size_t read_at(const File& file, std::uint64_t offset, std::span<char> out, std::error_code& ec);

// Flushes the file's content and metadata to disk.
void sync(File& file, std::error_code& ec);

FileInfo file_info(const File& file, std::error_code& ec);
// The file a path names, links followed.
FileInfo path_info(const std::filesystem::path& path, std::error_code& ec);

// A folder below which files are opened by relative paths, none of whose
// steps may leave it (no "..", no link that points outside, no absolute
// link). Opened once, used from any thread.
class Folder {
 public:
  // Opens the folder; nothing (no throw) when it does not exist yet.
  static std::unique_ptr<const Folder> open(const std::filesystem::path& root);
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens a file for reading by its path relative to the folder ('/'
  // separated, already checked to hold no empty, "." or ".." step).
  File open_beneath(std::string_view relative, std::error_code& ec) const;

 private:
  explicit Folder(std::filesystem::path root, NativeFile handle) : root_(std::move(root)), handle_(handle) {}
  std::filesystem::path root_;  // canonical
  NativeFile handle_;           // the open folder, where the system opens relative to it
};

}  // namespace ombrix::platform
