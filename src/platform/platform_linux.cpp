#include "platform/platform.hpp"

#include "core/logging.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace ombrix::platform
