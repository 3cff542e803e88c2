#include "core/logging.hpp"

#include "core/text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ombrix {

namespace {

// Level names as the log file spells them.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

constexpr std::chrono::seconds kFlushEvery{1};

std::mutex g_mutex;
spdlog::sink_ptr g_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
std::atomic<bool> g_enabled{false};
// Files added by add_log_file, each with its path.
std::vector<std::pair<std::filesystem::path, spdlog::sink_ptr>> g_extra_sinks;
int g_console_out = 1;
int g_console_err = 2;

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
  std::vector<spdlog::sink_ptr> sinks{g_sink};
  for (const auto& extra : g_extra_sinks) sinks.push_back(extra.second);
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  logger->set_formatter(std::move(formatter));
  logger->set_level(g_enabled || !g_extra_sinks.empty() ? spdlog::level::info : spdlog::level::off);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

void write_all(int fd, std::string_view text) {
#ifndef _WIN32
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
#else
  std::fwrite(text.data(), 1, text.size(), fd == 2 ? stderr : stdout);
#endif
}

#ifndef _WIN32
// Reads what the process writes to one of its standard streams and turns each
// non-blank line into a record of OMBRIX_ROOT.
void pump_into_log(int read_fd, spdlog::level::level_enum level) {
  std::thread([read_fd, level] {
    std::string pending;
    char buf[4096];
    auto emit = [&](std::string_view line) {
      line = trim_space(line);
      if (!line.empty()) root_logger()->log(level, "{}", line);
    };
    for (;;) {
      ssize_t n = ::read(read_fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = pending.find('\n')) != std::string::npos) {
        emit(std::string_view(pending).substr(0, pos));
        pending.erase(0, pos + 1);
      }
    }
    emit(pending);
  }).detach();
}
#endif

}  // namespace

void setup_logging(bool enabled, const std::filesystem::path& log_file) {
  std::lock_guard lock(g_mutex);
  g_enabled = enabled;
  if (enabled) {
    std::error_code ec;
    std::filesystem::create_directories(log_file.parent_path(), ec);
    g_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), /*truncate=*/false);
    spdlog::flush_every(kFlushEvery);
  } else {
    g_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  }
  spdlog::drop_all();
  spdlog::register_logger(make_logger(ROOT_LOGGER_NAME));
}

void redirect_standard_streams(bool into_log) {
#ifndef _WIN32
  std::fflush(stdout);
  std::fflush(stderr);
  g_console_out = ::dup(1);
  g_console_err = ::dup(2);
  if (into_log) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) == 0 && ::pipe(err_pipe) == 0) {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      ::close(out_pipe[1]);
      ::close(err_pipe[1]);
      pump_into_log(out_pipe[0], spdlog::level::info);
      pump_into_log(err_pipe[0], spdlog::level::err);
    }
  } else {
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::close(devnull);
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
#else
  (void)into_log;
#endif
}

bool add_log_file(const std::filesystem::path& file) {
  std::lock_guard lock(g_mutex);
  for (const auto& extra : g_extra_sinks)
    if (extra.first == file) return true;
  try {
    g_extra_sinks.emplace_back(file, std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false));
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
  spdlog::drop_all();
  spdlog::register_logger(make_logger(ROOT_LOGGER_NAME));
  spdlog::flush_every(kFlushEvery);
  return true;
}

std::shared_ptr<spdlog::logger> root_logger() {
  auto logger = spdlog::get(ROOT_LOGGER_NAME);
  if (logger) return logger;
  std::lock_guard lock(g_mutex);
  logger = spdlog::get(ROOT_LOGGER_NAME);
  if (!logger) {
    logger = make_logger(ROOT_LOGGER_NAME);
    spdlog::register_logger(logger);
  }
  return logger;
}

std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  auto logger = spdlog::get(name);
  if (logger) return logger;
  std::lock_guard lock(g_mutex);
  logger = spdlog::get(name);
  if (!logger) {
    logger = make_logger(name);
    spdlog::register_logger(logger);
  }
  return logger;
}

bool logging_enabled() { return g_enabled; }

void log_info(std::string_view message) { root_logger()->info("{}", message); }
void log_warning(std::string_view message) { root_logger()->warn("{}", message); }
void log_error(std::string_view message) { root_logger()->error("{}", message); }

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

void console_out(std::string_view text) { write_all(g_console_out, text); }
void console_err(std::string_view text) { write_all(g_console_err, text); }

}  // namespace ombrix
