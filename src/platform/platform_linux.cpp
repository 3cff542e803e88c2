#include "platform/platform.hpp"

#include "core/logging.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

extern char** environ;

namespace ombrix::platform {

namespace {

bool run_detached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  return true;
}

}  // namespace

void show_error(const std::string& title, const std::string& text) {
  console_err(title + "\n" + text + "\n");
}

void show_info(const std::string& title, const std::string& text) {
  console_out(title + ": " + text + "\n");
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

bool open_with_default_application(const std::string& target) { return run_detached({"xdg-open", target}); }

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& p, int err) {
  throw std::filesystem::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

void sync_path(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fail("sync", path, errno);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    fail("sync", path, err);
  }
  ::close(fd);
}

void sync_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  // Files first, then each folder once its entries are on disk.
  std::vector<fs::path> folders{root};
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const auto status = it->symlink_status();
    if (fs::is_directory(status)) folders.push_back(it->path());
    else if (fs::is_regular_file(status)) sync_path(it->path());
  }
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) sync_path(*f);
}

bool exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == EXDEV) return false;
  throw std::filesystem::filesystem_error("exchange", a, b, std::error_code(errno, std::generic_category()));
}

std::filesystem::path make_private_temp_dir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", pattern, errno);  // mode 0700
  return pattern;
}

}  // namespace ombrix::platform
