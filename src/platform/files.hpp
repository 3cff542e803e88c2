// Files through the operating system's own calls, where the standard library
// has no equivalent: a file kept open while it is sent or read in blocks,
// writes that are flushed to disk, renames and removals that work on files
// other threads still read, and opening a path below a served folder with the
// system refusing every step outside it (links included).
//
// Every path may hold any text (accents, spaces) and, on Windows, be longer
// than the system's old limit of 260 characters. A file opened here never
// stops another from renaming or removing it (the server replaces and
// removes files that are being sent).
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

// Opens a file for writing at its end, created when missing (a log).
File open_for_appending(const std::filesystem::path& path, std::error_code& ec);

// Writes all of `data` at the file's position.
void write_all(File& file, std::string_view data, std::error_code& ec);

// Reads up to out.size() bytes from `offset`; fewer only at the end of the
// file.
std::size_t read_at(const File& file, std::uint64_t offset, std::span<char> out, std::error_code& ec);

// Flushes the file's content and metadata to disk.
void sync(File& file, std::error_code& ec);

FileInfo file_info(const File& file, std::error_code& ec);
// The file a path names, links followed; with `follow_links` false a link is
// described itself (never `regular`).
FileInfo path_info(const std::filesystem::path& path, std::error_code& ec, bool follow_links = true);

// The absolute form of `path` with every link resolved as far as it
// exists, the rest taken as it stands with its "." and ".." steps resolved
// (std::filesystem::weakly_canonical, which on Windows resolves no link).
// Throws std::filesystem::filesystem_error.
std::filesystem::path resolved_path(const std::filesystem::path& path);

// A regular file itself, not a link to one (std::filesystem's
// symlink_status sees no link on Windows).
bool is_regular_file_itself(const std::filesystem::path& path);

// ---- names

// Creates a folder and those above it that are missing; an existing folder
// is no error.
void create_folders(const std::filesystem::path& path, std::error_code& ec);

// Gives `from` (a file, a link or a folder) the name `to` in one step,
// replacing a file of that name even while it is open (its readers go on
// reading what they opened). Both names lie on one volume. On Windows the
// rename is on the disk when this returns; elsewhere flush the folder
// (sync_path) to make it so.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
// The same; throws std::filesystem::filesystem_error.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the folder `from` with all it holds into the folder `to` (made
// when missing), replacing files of the same name there; links are copied
// as links where the system lets this user make them, else left out.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
// The same; throws std::filesystem::filesystem_error.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes `link` a symbolic link to `target` (a path relative to the link's
// folder, '/' separated, or an absolute one), to a folder with `folder`.
// Windows lets only an administrator, or anyone in its developer mode, make
// one: `permission_denied` otherwise (`function_not_supported` where the
// system makes none at all).
void create_symbolic_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder,
                          std::error_code& ec);

// Removes a file, a link (never what it points to) or an empty folder. The
// name is gone at once, even while the file is open: its readers go on
// reading it. True when something was removed; false, with no error, when
// nothing was there.
bool remove_path(const std::filesystem::path& path, std::error_code& ec);

// Removes a folder and everything below it in the same way (links removed,
// never followed), or a single file. The number of entries removed; nothing
// there is no error.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& ec);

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
  // separated, UTF-8, already checked to hold no empty, "." or ".." step and
  // no hidden name). Windows also finds a file by its short 8.3 alias, which
  // hides a leading dot: there a file whose real path below the folder has a
  // hidden step is refused as well.
  File open_beneath(std::string_view relative, std::error_code& ec) const;

 private:
  explicit Folder(std::filesystem::path root, NativeFile handle) : root_(std::move(root)), handle_(handle) {}
  std::filesystem::path root_;  // canonical
  NativeFile handle_;           // the open folder, where the system opens relative to it
};

}  // namespace ombrix::platform
