// Files on Windows: every call is a wide one on the long form of its path
// (any text, any length), and every file is opened sharing reading, writing
// and deletion, so that a file being sent can still be renamed, replaced or
// removed as the server does on Linux. Renames and removals use the POSIX
// semantics of NTFS (Windows 10): a replaced or removed name goes at once,
// its readers keep what they opened. Where the file system has no such
// semantics the classic calls stand in.
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/windows_support.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

namespace ombrix::platform {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- shared helpers

namespace windows {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring long_path(const fs::path& path) {
  const std::wstring& given = path.native();
  if (given.rfind(L"\\\\?\\", 0) == 0 || given.rfind(L"\\\\.\\", 0) == 0) return given;
  fs::path absolute = path;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    absolute = fs::current_path(ec) / path;  // not GetFullPathNameW: it turns "nul.txt" into a device
    if (ec || !absolute.is_absolute()) return given;
  }
  std::wstring normal = absolute.lexically_normal().make_preferred().native();
  if (normal.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + normal.substr(2);
  return L"\\\\?\\" + normal;
}

std::error_code error_from(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_DIRECTORY: return std::make_error_code(std::errc::not_a_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
    case ERROR_DIR_NOT_EMPTY: return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_FILENAME_EXCED_RANGE: return std::make_error_code(std::errc::filename_too_long);
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return std::make_error_code(std::errc::invalid_argument);
    case ERROR_NOT_SAME_DEVICE: return std::make_error_code(std::errc::cross_device_link);
    case ERROR_CANT_RESOLVE_FILENAME: return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return std::make_error_code(std::errc::not_enough_memory);
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_GEN_FAILURE: return std::make_error_code(std::errc::io_error);
    default: return {static_cast<int>(code), std::system_category()};
  }
}

}  // namespace windows

using windows::last_error;
using windows::long_path;

fs::path path_from_utf8(std::string_view text) { return fs::path(windows::wide(text)); }
std::string path_to_utf8(const fs::path& path) { return windows::narrow(path.native()); }
std::string path_to_generic_utf8(const fs::path& path) {
  std::wstring text = path.native();
  std::replace(text.begin(), text.end(), L'\\', L'/');
  return windows::narrow(text);
}

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

#ifndef FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE
#define FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE 0x00000010
#endif
// The classes of Windows 10's POSIX semantics, which the headers name only
// for a later _WIN32_WINNT than the one the build targets.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx
constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);       // FileRenameInfoEx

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

std::error_code link_refused() { return std::make_error_code(std::errc::too_many_symbolic_link_levels); }

// 100-nanosecond steps since 1601 -> nanoseconds since 1970.
std::int64_t unix_ns(const FILETIME& t) {
  const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // The constant is 1970 counted in ticks since 1601. For example, 116444736010000000 ticks leave
  // 10000000 after the subtraction, and times 100 that is 1000000000 ns, one second past the
  // epoch.
  return (ticks - 116444736000000000LL) * 100;
}

// A link or a junction: a reparse point that names another file (not one
// that only stores its data elsewhere, as a cloud file does).
bool is_link(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
}

bool names_link(const std::wstring& name) {
  HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool link = is_link(h);
  ::CloseHandle(h);
  return link;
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

bool same_text_ignoring_case(wchar_t a, wchar_t b) { return std::towlower(a) == std::towlower(b); }

// `path` lies below `folder`, and none of its steps there has a hidden name.
bool visible_below(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (!std::equal(folder.begin(), folder.end(), path.begin(), same_text_ignoring_case)) return false;
  std::size_t at = folder.size();
  if (folder.back() != L'\\') {
    if (path[at] != L'\\') return false;
    ++at;
  }
  for (bool step_start = true; at < path.size(); ++at) {
    if (step_start && path[at] == L'.') return false;
    step_start = path[at] == L'\\';
  }
  return true;
}

FileInfo info_of(HANDLE h, std::error_code& ec, bool links_are_files) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    ec = last_error();
    return {};
  }
  ec.clear();
  const bool regular = !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && ::GetFileType(h) == FILE_TYPE_DISK &&
                       (links_are_files || !is_link(h));
  return {regular, (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
          unix_ns(info.ftLastWriteTime)};
}

// ---- renames and removals

bool unsupported(DWORD err) {
  return err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_CALL_NOT_IMPLEMENTED;
}

std::wstring folder_of(const std::wstring& name) {
  const std::size_t cut = name.find_last_of(L'\\');
  return cut == std::wstring::npos ? std::wstring() : name.substr(0, cut);
}

// A name of its own in `folder` for a file on its way out: hidden, as the
// server's work files are, so that nothing serves or lists it.
std::wstring aside_name(const std::wstring& folder) {
  static std::atomic<unsigned> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  wchar_t unique[64];
  std::swprintf(unique, 64, L"\\.%lx-%llx-%x.removed", ::GetCurrentProcessId(),
                static_cast<unsigned long long>(now.QuadPart), counter.fetch_add(1));
  return folder + unique;
}

// FILE_RENAME_INFO(_EX) for `target`, which holds its name.
std::vector<unsigned char> rename_info(const std::wstring& target, DWORD flags) {
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->Flags = flags;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::copy(target.begin(), target.end(), info->FileName);
  return buffer;
}

// The rename of NTFS's POSIX semantics: replaces `target` even while it is
// open. Flushed where the handle allows it, which puts the rename on the
// disk with the file system's journal.
bool posix_rename(const std::wstring& source, const std::wstring& target, DWORD& err) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = ::CreateFileW(source.c_str(), DELETE | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  const bool can_flush = h != INVALID_HANDLE_VALUE;
  if (!can_flush)
    h = ::CreateFileW(source.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    err = ::GetLastError();
    return false;
  }
  std::vector<unsigned char> info =
      rename_info(target, FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS);
  const bool renamed =
      ::SetFileInformationByHandle(h, kRenameInfoEx, info.data(), static_cast<DWORD>(info.size())) != FALSE;
  err = renamed ? ERROR_SUCCESS : ::GetLastError();
  if (renamed && can_flush) ::FlushFileBuffers(h);
  ::CloseHandle(h);
  return renamed;
}

bool remove_one(const std::wstring& name, const std::wstring& aside_folder, std::error_code& ec);

// Without POSIX semantics: the open target moves aside (its readers keep
// it), the source takes its name, and the target goes once its last reader
// closes. Put back when the second step fails.
bool replace_moving_aside(const std::wstring& source, const std::wstring& target) {
  const std::wstring aside = aside_name(folder_of(target));
  if (!::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) return false;
  if (!::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    ::SetLastError(err);
    return false;
  }
  std::error_code ignored;
  remove_one(aside, {}, ignored);
  return true;
}

// Removes one entry (a file, a link, an empty folder): POSIX semantics, the
// read-only attribute ignored as unlink ignores a file's mode. Where the file
// system has no such semantics, the classic removal keeps the name until the
// last reader closes: a file moves aside first (into `aside_folder`, or its
// own folder), so that its name is free at once all the same.
bool remove_one(const std::wstring& name, const std::wstring& aside_folder, std::error_code& ec) {
  HANDLE h = ::CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      ec.clear();
    } else {
      ec = windows::error_from(err);
    }
    return false;
  }
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  BOOL removed = ::SetFileInformationByHandle(h, kDispositionInfoEx, &posix, sizeof posix);
  DWORD err = removed ? ERROR_SUCCESS : ::GetLastError();
  if (!removed && unsupported(err)) {
    BY_HANDLE_FILE_INFORMATION about{};
    if (::GetFileInformationByHandle(h, &about) && !(about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      std::vector<unsigned char> info =
          rename_info(aside_name(aside_folder.empty() ? folder_of(name) : aside_folder), 0);
      ::SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<DWORD>(info.size()));
    }
    FILE_DISPOSITION_INFO classic{TRUE};
    removed = ::SetFileInformationByHandle(h, FileDispositionInfo, &classic, sizeof classic);
    err = removed ? ERROR_SUCCESS : ::GetLastError();
  }
  ::CloseHandle(h);
  if (!removed) {
    ec = windows::error_from(err);
    return false;
  }
  ec.clear();
  return true;
}

// Removes `name` and what lies below it; files on their way out move aside
// into `aside_folder`, outside the tree, which can then go whole.
void remove_below(const std::wstring& name, const std::wstring& aside_folder, std::uintmax_t& removed,
                  std::error_code& ec) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) ec = windows::error_from(err);
    return;
  }
  // A link or junction to a folder is removed itself, never entered.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileExW((name + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring_view entry(found.cFileName);
        if (entry == L"." || entry == L"..") continue;
        remove_below(name + L"\\" + found.cFileName, aside_folder, removed, ec);
      } while (!ec && ::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    if (ec) return;
  }
  if (remove_one(name, aside_folder, ec)) ++removed;
}

}  // namespace

// ---------------------------------------------------------------- File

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
  const std::wstring name = long_path(path);
  if (!follow_links) {
    // The last step opened as it is, then refused when it is a link.
    File file = adopt(::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr),
                      ec);
    if (ec || !is_link(handle_of(file))) return file;
    ec = link_refused();
    return File();
  }
  return adopt(
      ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
      ec);
}

File create_for_writing(const fs::path& path, std::error_code& ec) {
  const std::wstring name = long_path(path);
  if (names_link(name)) {
    ec = link_refused();
    return File();
  }
  return adopt(
      ::CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
      ec);
}

File open_for_appending(const fs::path& path, std::error_code& ec) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
  return adopt(::CreateFileW(long_path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr),
               ec);
}

void write_all(File& file, std::string_view data, std::error_code& ec) {
  ec.clear();
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(file), data.data(), want, &wrote, nullptr)) {
      ec = last_error();
      return;
    }
    if (wrote == 0) {
      ec = std::make_error_code(std::errc::io_error);
      return;
    }
    data.remove_prefix(wrote);
  }
}

std::size_t read_at(const File& file, std::uint64_t offset, std::span<char> out, std::error_code& ec) {
  ec.clear();
  std::size_t got = 0;
  while (got < out.size()) {
    // The offset travels with each read: threads may share the handle.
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

FileInfo file_info(const File& file, std::error_code& ec) { return info_of(handle_of(file), ec, true); }

FileInfo path_info(const fs::path& path, std::error_code& ec, bool follow_links) {
  // Opened for its attributes only; FILE_FLAG_BACKUP_SEMANTICS also opens folders.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  File file = adopt(
      ::CreateFileW(long_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr),
      ec);
  if (ec) return {};
  return info_of(handle_of(file), ec, follow_links);
}

// ---------------------------------------------------------------- names

bool is_regular_file_itself(const fs::path& path) {
  std::error_code ec;
  const FileInfo info = path_info(path, ec, /*follow_links=*/false);
  return !ec && info.regular;
}

fs::path resolved_path(const fs::path& path) {
  fs::path normal = (path.is_absolute() ? path : fs::current_path() / path).lexically_normal();
  // The longest part that exists, as the system resolves it; then the rest.
  fs::path rest;
  for (fs::path existing = normal;; existing = existing.parent_path()) {
    HANDLE h = ::CreateFileW(long_path(existing).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      std::wstring found = final_path(h);
      ::CloseHandle(h);
      if (found.rfind(L"\\\\?\\UNC\\", 0) == 0) found = L"\\\\" + found.substr(8);
      else if (found.rfind(L"\\\\?\\", 0) == 0) found.erase(0, 4);
      if (found.empty()) throw fs::filesystem_error("resolve", path, last_error());
      return (fs::path(found) / rest).lexically_normal();
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      throw fs::filesystem_error("resolve", path, windows::error_from(err));
    if (!existing.has_relative_path()) return normal;  // not even its root exists
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
  }
}

void create_folders(const fs::path& path, std::error_code& ec) {
  ec.clear();
  const std::wstring name = long_path(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) ec = std::make_error_code(std::errc::not_a_directory);
    return;
  }
  // The folders above first, down from the first one missing.
  const std::wstring parent = folder_of(name);
  if (parent.size() > 4 && parent.find(L'\\', 4) != std::wstring::npos) {  // not the "\\?\" root alone
    create_folders(fs::path(parent), ec);
    if (ec) return;
  }
  if (!::CreateDirectoryW(name.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) ec = last_error();
}

void rename_path(const fs::path& from, const fs::path& to, std::error_code& ec) {
  const std::wstring source = long_path(from);
  const std::wstring target = long_path(to);
  // Written through: on the disk when it returns.
  if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ec.clear();
    return;
  }
  const DWORD err = ::GetLastError();
  // A target that is open elsewhere refuses the classic replacement; the
  // rename of the POSIX semantics replaces it all the same, and without
  // them the target moves aside first.
  if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
    DWORD posix_err = ERROR_SUCCESS;
    if (posix_rename(source, target, posix_err) || (unsupported(posix_err) && replace_moving_aside(source, target))) {
      ec.clear();
      return;
    }
  }
  ec = windows::error_from(err);
}

void rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  rename_path(from, to, ec);
  if (ec) throw fs::filesystem_error("rename", from, to, ec);
}

namespace {

void copy_below(const std::wstring& from, const std::wstring& to, std::error_code& ec) {
  if (!::CreateDirectoryW(to.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    ec = last_error();
    return;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW((from + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return;
  }
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    const std::wstring source = from + L"\\" + found.cFileName;
    const std::wstring target = to + L"\\" + found.cFileName;
    const bool link = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!link) copy_below(source, target, ec);  // a link to a folder is left out
    } else if (!::CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr,
                              link ? COPY_FILE_COPY_SYMLINK : 0)) {
      const DWORD err = ::GetLastError();
      if (!link || err != ERROR_PRIVILEGE_NOT_HELD) ec = windows::error_from(err);
    }
  } while (!ec && ::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

// std::filesystem::copy of this C++ library takes every file of a volume for
// the same one on Windows (it compares their inode numbers, which Windows
// leaves at 0) and refuses to copy onto an existing one: the copy is made
// here, with CopyFileExW.
void copy_tree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  create_folders(to, ec);
  if (!ec) copy_below(long_path(from), long_path(to), ec);
}

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  copy_tree(from, to, ec);
  if (ec) throw fs::filesystem_error("copy", from, to, ec);
}

void create_symbolic_link(const fs::path& target, const fs::path& link, bool folder, std::error_code& ec) {
  fs::path stored = target;
  stored.make_preferred();  // the system resolves a link's steps by '\\'
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const std::wstring name = long_path(link);
  if (::CreateSymbolicLinkW(name.c_str(), stored.c_str(), flags)) {
    // Some implementations answer yes and make nothing.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    const bool made = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    ec = made ? std::error_code() : std::make_error_code(std::errc::function_not_supported);
    return;
  }
  const DWORD err = ::GetLastError();
  ec = err == ERROR_PRIVILEGE_NOT_HELD ? std::make_error_code(std::errc::permission_denied) : windows::error_from(err);
}

bool remove_path(const fs::path& path, std::error_code& ec) { return remove_one(long_path(path), {}, ec); }

std::uintmax_t remove_tree(const fs::path& path, std::error_code& ec) {
  ec.clear();
  std::uintmax_t removed = 0;
  const std::wstring top = long_path(path);
  remove_below(top, folder_of(top), removed, ec);
  return removed;
}

// ---------------------------------------------------------------- Folder

std::unique_ptr<const Folder> Folder::open(const fs::path& root) {
  HANDLE h = ::CreateFileW(long_path(root).c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
  // A ':' would name another stream of a file (or a drive).
  if (relative.find(':') != std::string_view::npos) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return File();
  }
  // The root is a "\\?\" path, where only '\' separates steps and no name is
  // a device.
  std::wstring path = root_.native();
  if (path.back() != L'\\') path += L'\\';
  std::wstring rest = windows::wide(relative);
  std::replace(rest.begin(), rest.end(), L'/', L'\\');
  path += rest;
  File file = adopt(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
                    ec);
  if (ec) return File();
  // Every step must stay below the folder once links and junctions are
  // resolved, under its real names (not a short alias of a hidden one).
  if (!visible_below(final_path(handle_of(file)), root_.native())) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return File();
  }
  return file;
}

}  // namespace ombrix::platform
