// OutputFile on the Win32 file API: a wide call on the long form of the
// path, the file shared for reading, writing and deletion so that the server
// may rename it once complete (or remove it) whoever still reads it.
#include "platform/output_file.hpp"
#include "platform/windows_support.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace ombrix::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& p, DWORD err) {
  throw std::filesystem::filesystem_error(what, p, windows::error_from(err));
}

}  // namespace

OutputFile OutputFile::create_new(const std::filesystem::path& path) {
  // CREATE_NEW fails when the name exists, a link included.
  HANDLE h = ::CreateFileW(windows::long_path(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open", path, ::GetLastError());
  return OutputFile(h, path);
}

OutputFile::~OutputFile() { close_quietly(); }

void OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(handle_, data.data(), want, &done, nullptr)) fail("write", path_, ::GetLastError());
    if (done == 0) fail("write", path_, ERROR_WRITE_FAULT);
    data.remove_prefix(done);
    written_ += done;
  }
}

// The cache manager writes behind on its own; Windows has no call to hurry a
// range along without waiting for it.
void OutputFile::start_writeback() { writeback_from_ = written_; }

// FlushFileBuffers writes the data and the size that reads it back.
void OutputFile::sync_data() {
  if (!::FlushFileBuffers(handle_)) fail("FlushFileBuffers", path_, ::GetLastError());
}

void OutputFile::close() {
  HANDLE h = std::exchange(handle_, kNone);
  if (h != kNone && !::CloseHandle(h)) fail("close", path_, ::GetLastError());
}

void OutputFile::close_quietly() noexcept {
  if (handle_ != kNone) ::CloseHandle(handle_);
  handle_ = kNone;
}

}  // namespace ombrix::platform
