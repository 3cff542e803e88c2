// The process's standard output and error, and the terminal it was started
// from. Each platform implements this in console_<platform>.cpp.
#pragma once

#include <functional>
#include <string_view>

namespace ombrix::platform {

enum class Stream { output, error };

// Writes to the terminal the process was started from, whatever
// redirect_standard_streams did since.
void write_console(Stream stream, std::string_view text);

// Each line the process writes to its standard output or error from now on
// (without its line break; an unfinished last line when the stream closes),
// handed to `on_line` on a thread of the stream's own; with no `on_line`
// everything written is discarded. Once per process, before other threads
// start writing.
using LineSink = std::function<void(Stream, std::string_view line)>;
void redirect_standard_streams(LineSink on_line);

}  // namespace ombrix::platform
