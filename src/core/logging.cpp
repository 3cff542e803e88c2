/*
 * Builds spdlog loggers that share one main sink, plus a sink for each file given to add_log_file.
 * A logger copies the sink list when it is made, so a change of sinks drops all registered
 * loggers, and root_logger and named_logger build them anew on the next lookup. A logger pointer
 * kept across setup_logging or add_log_file therefore still writes to the earlier sinks. Records
 * gather in a LogFileSink until a flush or a full buffer passes them to the platform layer.
 */
#include "core/logging.hpp"

#include "core/text.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <mutex>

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
  // spdlog copies the formatter when a logger has several sinks, and each copy needs a flag object
  // of its own.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// A log file, opened through the platform (a path of any text, on every
// system) and buffered as a C stream would be: records gather in memory and
// reach the file at each flush, or once 64 KiB wait.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(const std::filesystem::path& file) {
    std::error_code ec;
    file_ = platform::open_for_appending(file, ec);
    // add_log_file turns this exception into false, while setup_logging lets it reach its caller.
    if (ec)
      throw spdlog::spdlog_ex("Failed opening file " + platform::path_to_utf8(file) + " for writing: " + ec.message());
  }
  // Records still waiting would otherwise vanish when the last logger holding this sink lets go of
  // it.
  ~LogFileSink() override { write_pending(); }

 protected:
  // base_sink calls this and flush_ with its own mutex held, so pending_ needs no further lock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    pending_.append(formatted.data(), formatted.size());
    // Tested after the append, so a record is not split: 65,500 waiting bytes and a record of 100
    // make 65,600, above the limit of 65,536, and go out together.
    if (pending_.size() >= kBuffered) write_pending();
  }
  void flush_() override { write_pending(); }

 private:
  static constexpr std::size_t kBuffered = 64 * 1024;
  void write_pending() {
    if (pending_.empty()) return;
    std::error_code ec;
    platform::write_all(file_, pending_, ec);  // a log that cannot be written loses its records, nothing else
    // Cleared even after a failed write, so that a full disk cannot make the buffer grow without
    // limit.
    pending_.clear();
  }
  platform::File file_;
  std::string pending_;
};

constexpr std::chrono::seconds kFlushEvery{1};

// Guards the sinks below and makes "look up, then register" one step in the logger functions.
std::mutex g_mutex;
// Starts as a null sink, so a logger made before setup_logging has somewhere to send its records.
spdlog::sink_ptr g_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
std::atomic<bool> g_enabled{false};
// Files added by add_log_file, each with its path.
std::vector<std::pair<std::filesystem::path, spdlog::sink_ptr>> g_extra_sinks;

// The caller must hold g_mutex, because both sink variables are read here.
std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
  std::vector<spdlog::sink_ptr> sinks{g_sink};
  for (const auto& extra : g_extra_sinks) sinks.push_back(extra.second);
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be added before set_pattern, which resolves '%*' while it compiles the pattern.
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  logger->set_formatter(std::move(formatter));
  // An extra file alone is enough to turn the level on; the main sink is then the null sink and
  // drops its share.
  logger->set_level(g_enabled || !g_extra_sinks.empty() ? spdlog::level::info : spdlog::level::off);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

}  // namespace

void setup_logging(bool enabled, const std::filesystem::path& log_file) {
  std::lock_guard lock(g_mutex);
  g_enabled = enabled;
  if (enabled) {
    std::error_code ec;
    // The error is ignored here because a folder that is really missing makes the opening of the
    // file fail next.
    std::filesystem::create_directories(log_file.parent_path(), ec);
    g_sink = std::make_shared<LogFileSink>(log_file);
    spdlog::flush_every(kFlushEvery);
  } else {
    g_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  }
  // Frees the names as well: register_logger throws when a name is already taken.
  spdlog::drop_all();
  spdlog::register_logger(make_logger(ROOT_LOGGER_NAME));
}

void redirect_standard_streams(bool into_log) {
  if (!into_log) {
    platform::redirect_standard_streams(nullptr);
    return;
  }
  // What the process writes there without a logger: one record per
  // non-blank line.
  platform::redirect_standard_streams([](platform::Stream stream, std::string_view line) {
    // The logger is looked up for each line, so the redirection follows later changes of the
    // sinks.
    line = trim_space(line);
    if (!line.empty())
      root_logger()->log(stream == platform::Stream::error ? spdlog::level::err : spdlog::level::info, "{}", line);
  });
}

bool add_log_file(const std::filesystem::path& file) {
  std::lock_guard lock(g_mutex);
  for (const auto& extra : g_extra_sinks)
    if (extra.first == file) return true;
  try {
    // The sink is built before the list changes, so a file that cannot be opened leaves the list
    // as it was.
    g_extra_sinks.emplace_back(file, std::make_shared<LogFileSink>(file));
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
  // Looked up again under the lock, since another thread may have registered the logger after the
  // first lookup, and a second registration would throw.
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


// Passing the message as an argument keeps braces in it from being read as a format string.
void log_info(std::string_view message) { root_logger()->info("{}", message); }
void log_warning(std::string_view message) { root_logger()->warn("{}", message); }
void log_error(std::string_view message) { root_logger()->error("{}", message); }

void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

void console_out(std::string_view text) { platform::write_console(platform::Stream::output, text); }
void console_err(std::string_view text) { platform::write_console(platform::Stream::error, text); }

}  // namespace ombrix
