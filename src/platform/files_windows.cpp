/*
 * Provides the same files and folders over Win32 handles, with errors taken from GetLastError.
 * Opened handles pass through adopt(), which either wraps them in an owning File or fills in the
 * error. The folder boundary is checked after the fact: Folder::open stores the root in the form
 * the system resolves it to, open_beneath opens the requested file, asks the system where that
 * handle really points, and drops it unless the answer lies below the root. Both sides of that
 * comparison come from final_path, so they have the same form.
 */
#include "platform/files.hpp"

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>

namespace ombrix::platform {

namespace fs = std::filesystem;

namespace {

// Read it before any other Win32 call, which may replace the thread's last error.
std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// CreateFileW signals failure with INVALID_HANDLE_VALUE, not null; that is -1, the same value as
// kNoFile.
File adopt(HANDLE h, std::error_code& ec) {
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return File();
  }
  ec.clear();
  return File(reinterpret_cast<NativeFile>(h));
}

// 100-nanosecond steps since 1601 -> nanoseconds since 1970.
std::int64_t unix_ns(const FILETIME& t) {
  const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // The constant is 1970 counted in ticks since 1601. For example, 116444736010000000 ticks leave
  // 10000000 after the subtraction, and times 100 that is 1000000000 ns, one second past the
  // epoch.
  return (ticks - 116444736000000000LL) * 100;
}

// A path whose attributes can't be read, such as a missing file, counts as no reparse point, so
// the CreateFileW that follows reports the error or creates the file.
bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The path the system resolved for an open handle ("\\?\C:\..."), or empty.
std::wstring final_path(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    // On success the result is the length without the terminator; when the buffer is too small it
    // is the size needed with it. A path of 300 characters first returns 301, the buffer grows to
    // 302, and the second call returns 300, which fits.
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
}

// The path must be longer than the folder and have a separator where the folder's name ends: below
// C:\web, C:\web\a passes and C:\website fails. A drive root already ends in '\', so there the
// separator is the folder's own last character. Case is ignored. An empty path, which final_path
// returns on failure, is never inside.
bool starts_with_folder(const std::wstring& path, const std::wstring& folder) {
  if (path.size() <= folder.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i)
    if (std::towlower(path[i]) != std::towlower(folder[i])) return false;
  return path[folder.size()] == L'\\' || folder.back() == L'\\';
}

fs::path from_utf8(std::string_view text) {
  // Going through u8string makes the conversion to wide characters read the bytes as UTF-8 rather
  // than in the system's code page.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace

File::~File() {
  if (is_open()) ::CloseHandle(handle_of(*this));
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::CloseHandle(handle_of(*this));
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
  // Released first, so the destructor finds nothing left to close whatever CloseHandle returns.
  HANDLE h = reinterpret_cast<HANDLE>(release());
  return ::CloseHandle(h) ? std::error_code() : last_error();
}

File open_for_reading(const fs::path& path, std::error_code& ec, bool follow_links) {
  if (!follow_links && is_reparse_point(path)) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return File();
  }
  return adopt(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
               ec);
}

File create_for_writing(const fs::path& path, std::error_code& ec) {
  if (is_reparse_point(path)) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return File();
  }
  // Write sharing is left out, so nobody else can open the file for writing while this handle is
  // open; readers still can.
  return adopt(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr),
               ec);
}

void write_all(File& file, std::string_view data, std::error_code& ec) {
  ec.clear();
  while (!data.empty()) {
    // WriteFile counts in 32 bits, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three rounds.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(file), data.data(), want, &wrote, nullptr) || wrote == 0) {
      ec = last_error();
      return;
    }
    data.remove_prefix(wrote);
  }
}

std::size_t read_at(const File& file, std::uint64_t offset, std::span<char> out, std::error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  while (got < out.size()) {
    // The OVERLAPPED carries the 64-bit position in two halves: 5 GiB becomes OffsetHigh 1 and
    // Offset 0x40000000. It is rebuilt each round because the position moves on by what was read.
    OVERLAPPED at{};
    const std::uint64_t position = offset + got;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(handle_of(file), out.data() + got, want, &n, &at)) {
      // With an explicit position, a read starting at the end fails with this code instead of
      // returning 0 bytes; it is a normal end, so ec stays clear.
      if (::GetLastError() != ERROR_HANDLE_EOF) ec = last_error();
      break;
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

void sync(File& file, std::error_code& ec) {
  ec = ::FlushFileBuffers(handle_of(file)) ? std::error_code() : last_error();
}

FileInfo file_info(const File& file, std::error_code& ec) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(file), &info)) {
    ec = last_error();
    return {};
  }
  ec.clear();
  // The disk check rules out pipes and consoles, which carry no directory attribute either.
  const bool regular =
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && ::GetFileType(handle_of(file)) == FILE_TYPE_DISK;
  return {regular, (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
          unix_ns(info.ftLastWriteTime)};
}

FileInfo path_info(const fs::path& path, std::error_code& ec) {
  // Opened for its attributes only; FILE_FLAG_BACKUP_SEMANTICS also opens folders.
  File file =
      adopt(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
            ec);
  if (ec) {
    // These two codes are replaced by portable ones; other failures keep the system's own code.
    if (ec.value() == static_cast<int>(ERROR_FILE_NOT_FOUND))
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    else if (ec.value() == static_cast<int>(ERROR_PATH_NOT_FOUND))
      ec = std::make_error_code(std::errc::not_a_directory);
    return {};
  }
  return file_info(file, ec);
}

std::unique_ptr<const Folder> Folder::open(const fs::path& root) {
  HANDLE h = ::CreateFileW(root.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const std::wstring resolved = final_path(h);
  if (resolved.empty()) {
    ::CloseHandle(h);
    return nullptr;
  }
  return std::unique_ptr<const Folder>(new Folder(fs::path(resolved), reinterpret_cast<NativeFile>(h)));
}

Folder::~Folder() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

File Folder::open_beneath(std::string_view relative, std::error_code& ec) const {
  // A ':' would name another stream of a file; every step must stay below
  // the folder once links and junctions are resolved.
  if (relative.find(':') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return File();
  }
  // The root is a "\\?\" path, where only '\' separates steps.
  const fs::path path = (root_ / from_utf8(relative)).make_preferred();
  // Opened first and checked afterwards, so the check concerns the very file that will be read,
  // not a path that could name another one by then.
  File file = adopt(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
                    ec);
  if (ec) return File();
  // A file outside gets the same error as a missing one, and its handle is closed when `file` goes
  // out of scope.
  if (!starts_with_folder(final_path(handle_of(file)), root_.native())) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return File();
  }
  return file;
}

}  // namespace ombrix::platform
