// Logging of the server: one channel, the log file.
//
// With logging on, every record of level INFO and above is appended to
// debug_ombrix.log as "local time - logger - LEVEL - message". The server's
// own records go straight to a logger with the level of what they say: INFO
// for what it does, WARNING for a failure it got over (an optional step),
// ERROR for a failure. What anything else writes to standard output or error
// (a library) is redirected into the logger OMBRIX_ROOT, one INFO or ERROR
// record per non-blank line. With logging off everything is discarded.
//
// Records are written to the file in batches: every second, at once for
// WARNING and above, and at stop (flush_logs); a record costs its caller no
// write to the disk.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace ombrix {

inline constexpr const char* ROOT_LOGGER_NAME = "OMBRIX_ROOT";

// Sets up the log file (enabled) or discards every record (disabled).
void setup_logging(bool enabled, const std::filesystem::path& log_file);

// Redirects the process's standard output and error: into the log when
// enabled, to nothing otherwise. Keeps copies of the original streams, which
// console_out()/console_err() write to.
void redirect_standard_streams(bool into_log);

// Adds a second log file that OMBRIX_ROOT and every named logger also write
// to, at level INFO and above, whether logging is enabled or not (the desktop
// launcher's own log). False when the file cannot be opened; adding the same
// file again changes nothing.
bool add_log_file(const std::filesystem::path& file);

// The logger OMBRIX_ROOT, or another named logger sharing its sink.
std::shared_ptr<spdlog::logger> root_logger();
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

// A record of OMBRIX_ROOT, the message as it stands (no formatting).
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

// Writes the records still held to the file (at stop).
void flush_logs();

// Writes to the terminal the process was started from, whatever the
// redirection above did (the address banner, fatal error reports).
void console_out(std::string_view text);
void console_err(std::string_view text);

}  // namespace ombrix
