/*
 * Works on files through POSIX descriptors, and opens files below a folder by relative paths that
 * may not lead out of it. The plain opens share one helper whose File owns the descriptor;
 * reading, writing, syncing and querying only borrow it. Functions given an error_code fill it on
 * failure and clear it on success, so one code can serve several calls in turn. Folder keeps a
 * canonical root and a descriptor of it: the descriptor serves the kernel's confined open, the
 * path serves the fallback.
 */
#include "platform/files.hpp"
#include "platform/path_text.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace ombrix::platform {

namespace fs = std::filesystem;

namespace {

// Call it directly after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

int fd_of(const File& file) { return static_cast<int>(file.native()); }

// O_CLOEXEC keeps the descriptor out of programs this process starts. `mode` counts only with
// O_CREAT, and the umask still removes bits: 0644 under umask 027 gives 0640.
File open_fd(const char* path, int flags, std::error_code& ec, mode_t mode = 0) {
  const int fd = ::open(path, flags | O_CLOEXEC, mode);
  if (fd < 0) {
    ec = last_error();
    return File();
  }
  ec.clear();
  return File(fd);
}

FileInfo info_of(const struct stat& st) {
  // Before 1970 tv_nsec still counts forward: -1 s and 999999999 ns give -1.
  return {S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Compares whole steps, so /srv/app holds /srv/app/x but not /srv/apple. Both paths must be
// canonical, since a ".." would be compared as plain text.
bool inside(const fs::path& root, const fs::path& p) {
  auto q = p.begin(), qe = p.end();
  for (auto r = root.begin(); r != root.end(); ++r, ++q)
    if (q == qe || *r != *q) return false;
  return true;
}

}  // namespace

File::~File() {
  if (is_open()) ::close(fd_of(*this));
}

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the descriptor and keep its number.
  if (this != &other) {
    if (is_open()) ::close(fd_of(*this));
    handle_ = other.release();
  }
  return *this;
}

NativeFile File::release() {
  const NativeFile handle = handle_;
  handle_ = kNoFile;
  return handle;
}

std::error_code File::close() {
  if (!is_open()) return {};
  // Released first, so the destructor never closes the number a second time: Linux frees it even
  // when close reports an error, and another thread may already hold it.
  const int fd = static_cast<int>(release());
  return ::close(fd) == 0 ? std::error_code() : last_error();
}

File open_for_reading(const fs::path& path, std::error_code& ec, bool follow_links) {
  return open_fd(path.c_str(), O_RDONLY | (follow_links ? 0 : O_NOFOLLOW), ec);
}

File create_for_writing(const fs::path& path, std::error_code& ec) {
  return open_fd(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, ec, 0644);
}

File open_for_appending(const fs::path& path, std::error_code& ec) {
  return open_fd(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, ec, 0644);
}

void write_all(File& file, std::string_view data, std::error_code& ec) {
  ec.clear();
  while (!data.empty()) {
    const ssize_t n = ::write(fd_of(file), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno; reported as an error, it cannot loop forever.
      ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t read_at(const File& file, std::uint64_t offset, std::span<char> out, std::error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  while (got < out.size()) {
    // pread leaves the file position alone, so threads can read one File at different offsets.
    const ssize_t n = ::pread(fd_of(file), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    // End of file: 100 bytes asked at offset 950 of a 1000-byte file give 50 and no error.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void sync(File& file, std::error_code& ec) { ec = ::fsync(fd_of(file)) == 0 ? std::error_code() : last_error(); }

FileInfo file_info(const File& file, std::error_code& ec) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return info_of(st);
}

FileInfo path_info(const fs::path& path, std::error_code& ec, bool follow_links) {
  struct stat st {};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    ec = last_error();
    return {};
  }
  ec.clear();
  return info_of(st);
}

void create_folders(const fs::path& path, std::error_code& ec) { fs::create_directories(path, ec); }

// A name stays usable while the file is open: POSIX renames and unlinks
// never wait for its readers.
void rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec = ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : last_error();
}

void rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  rename_path(from, to, ec);
  if (ec) throw fs::filesystem_error("rename", from, to, ec);
}

bool remove_path(const fs::path& path, std::error_code& ec) { return fs::remove(path, ec); }

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
  const std::uintmax_t removed = fs::remove_all(path, ec);
  // remove_all signals failure with the largest value; callers get 0 and must look at `ec`.
  return removed == static_cast<std::uintmax_t>(-1) ? 0 : removed;
}

bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  const FileInfo info = path_info(path, ec, /*follow_links=*/false);
  return !ec && info.regular;
}

// absolute() runs first, because weakly_canonical may leave a path relative when its first step
// does not exist.
fs::path resolved_path(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)); }

void copy_tree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::create_directories(to, ec);
  if (!ec)
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks, ec);
}

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  copy_tree(from, to, ec);
  if (ec) throw fs::filesystem_error("copy", from, to, ec);
}

void create_symbolic_link(const fs::path& target, const fs::path& link, bool, std::error_code& ec) {
  ec = ::symlink(target.c_str(), link.c_str()) == 0 ? std::error_code() : last_error();
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }
std::string path_to_utf8(const fs::path& path) { return path.native(); }
std::string path_to_generic_utf8(const fs::path& path) { return path.generic_string(); }

std::unique_ptr<const Folder> Folder::open(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  if (ec) return nullptr;
  // O_PATH needs no read permission on the folder; O_DIRECTORY refuses a root that is a file.
  const int fd = ::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<const Folder>(new Folder(std::move(canonical), fd));
}

Folder::~Folder() { ::close(static_cast<int>(handle_)); }

File Folder::open_beneath(std::string_view relative, std::error_code& ec) const {
  const std::string name(relative);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  // The kernel checks each step while it opens, links included, with no gap between check and
  // open.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, static_cast<int>(handle_), name.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ec.clear();
    return File(static_cast<NativeFile>(fd));
  }
  // Only a missing openat2 leads to the fallback; a refusal, such as EXDEV for a step outside, is
  // final.
  if (errno != ENOSYS) {
    ec = last_error();
    return File();
  }
  // Kernels without openat2: links resolved, the result must stay inside.
  const fs::path real = fs::canonical(root_ / name, ec);
  if (ec) return File();
  if (!inside(root_, real)) {
    // A path outside is reported like a missing file.
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return File();
  }
  return open_fd(real.c_str(), O_RDONLY, ec);
}

}  // namespace ombrix::platform
