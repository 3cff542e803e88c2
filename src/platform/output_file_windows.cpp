// Windows implementation of OutputFile, on the Win32 file API, and of the
// folder flush of platform.hpp (kept beside the other flushes until the rest
// of platform.hpp has its Windows file).
#include "platform/output_file.hpp"
#include "platform/platform.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace ombrix::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& p, DWORD err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(static_cast<int>(err), std::system_category()));
}

}  // namespace

OutputFile OutputFile::create_new(const std::filesystem::path& path) {
  // CREATE_NEW fails when the name exists (a link included); others may read
  // and rename the file meanwhile, as the server does once it is complete.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("CreateFileW", path, ::GetLastError());
  return OutputFile(h, path);
}

OutputFile::~OutputFile() { close_quietly(); }

void OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(handle_, data.data(), want, &done, nullptr) || done == 0)
      fail("WriteFile", path_, ::GetLastError());
    data.remove_prefix(done);
    written_ += done;
  }
}

// The cache manager writes behind on its own; Windows has no call to hurry a
// range along without waiting for it.
void OutputFile::start_writeback() { writeback_from_ = written_; }

void OutputFile::sync_data() {
  if (!::FlushFileBuffers(handle_)) fail("FlushFileBuffers", path_, ::GetLastError());
}

void OutputFile::close() {
  HANDLE h = std::exchange(handle_, kNone);
  if (h != kNone && !::CloseHandle(h)) fail("CloseHandle", path_, ::GetLastError());
}

void OutputFile::close_quietly() noexcept {
  if (handle_ != kNone) ::CloseHandle(handle_);
  handle_ = kNone;
}

void sync_path(const std::filesystem::path& path) {
  // A folder opens only with backup semantics; NTFS then flushes the names it
  // holds along with the folder's own metadata.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("CreateFileW", path, ::GetLastError());
  const bool ok = ::FlushFileBuffers(h);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) fail("FlushFileBuffers", path, err);
}

}  // namespace ombrix::platform
