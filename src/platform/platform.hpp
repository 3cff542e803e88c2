// The few services of the operating system the server uses, one interface for
// every platform: message boxes, the executable's own location, opening a
// file or an address with the application the system associates with it,
// durable file-system steps (flushing to disk, swapping two folders at once),
// private temporary folders and starting a program with elevation.
// Each platform implements it in its own file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix::platform {

// A native error message box with one OK button. Where no window system is
// available the message goes to the terminal's standard error.
void show_error(const std::string& title, const std::string& text);
void show_info(const std::string& title, const std::string& text);

// The running executable's file, links resolved.
std::filesystem::path executable_path();

// Opens a file or URL with the associated application; false on failure.
bool open_with_default_application(const std::string& target);

// Flushes a file's or a folder's content and metadata to disk (a folder: the
// names it holds). Throws std::filesystem::filesystem_error on failure.
void sync_path(const std::filesystem::path& path);

// Flushes every file and folder below `root`, and `root` itself (Linux: one
// flush of the whole file system that holds it).
void sync_tree(const std::filesystem::path& root);

// Swaps two existing entries of one file system in a single step: no moment
// exists where either name is missing. False when the file system cannot do
// it (the caller falls back to two renames); throws
// std::filesystem::filesystem_error for any other failure.
bool exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates a new folder readable only by the current user in the system's
// temporary folder, named `prefix` followed by a unique random part. Throws
// std::filesystem::filesystem_error on failure.
std::filesystem::path make_private_temp_dir(std::string_view prefix);

#ifdef _WIN32
// Asks the shell to open `file` with the verb "runas" (elevation prompt),
// the given parameters (UTF-8), no working folder and a normal window. Returns the
// shell's value (32 or less is a failure).
long long shell_open_elevated(const std::filesystem::path& file, const std::string& parameters);
#endif

}  // namespace ombrix::platform
