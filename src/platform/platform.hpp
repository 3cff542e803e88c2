// The few services of the operating system the server uses, one interface for
// every platform: message boxes, the executable's own location, opening a
// file or an address with the application the system associates with it.
// Each platform implements it in its own file.
#pragma once

#include <filesystem>
#include <string>

namespace ombrix::platform {

// A native error message box with one OK button. Where no window system is
// available the message goes to the terminal's standard error.
void show_error(const std::string& title, const std::string& text);
void show_info(const std::string& title, const std::string& text);

// The running executable's file, links resolved.
std::filesystem::path executable_path();

// Opens a file or URL with the associated application; false on failure.
bool open_with_default_application(const std::string& target);

}  // namespace ombrix::platform
