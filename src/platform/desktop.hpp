// What the windows of the system need from the desktop: whether a window
// system is there, message boxes (error, information, yes/no), the default
// web browser, opening a file with the application the desktop associates
// with it, the temporary folder and the elevated start of an installer.
//
// One interface, one file per platform: desktop_linux.cpp (GTK 3 and GIO,
// xdg-open as the fallback opener), desktop_windows.cpp (Win32).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace ombrix::platform {

// True when a window system can be reached. The first call connects to it
// and makes the calling thread the one that runs windows: make it on the
// main thread, before any other thread asks for a message box. Later calls
// answer the same.
bool display_available();

// Whether message boxes are native windows. Off by default: boxes are then
// written to the terminal (show_error, show_info). Turning it on has effect
// only when display_available() answered true.
void set_native_dialogs(bool on);
bool native_dialogs();

// Message boxes, callable from any thread. A box asked from another thread
// than the window thread is shown by that thread's event loop (which must be
// running, or start soon) and the call waits until it is answered.
void error_box(const std::string& title, const std::string& text);
void info_box(const std::string& title, const std::string& text);
// True for "yes". Without native boxes nobody can answer: false.
bool yes_no_box(const std::string& title, const std::string& text);

// Opens an address in the default web browser, or a file with the
// application associated with its type. False when nothing could be started.
bool open_url(const std::string& url);
bool open_file(const std::filesystem::path& file);

// The system's temporary folder.
std::filesystem::path temp_folder();

// The folder `name` in the temporary folder, created when missing, for the
// current user only. Where the temporary folder is shared between users
// (Linux), a folder of that name that is a link or belongs to someone else is
// refused. Throws std::filesystem::filesystem_error.
std::filesystem::path user_temp_subfolder(const std::string& name);

// Starts an installer with elevation, in a normal visible window, without
// arguments (Windows: PowerShell's Start-Process with the verb "runas", the
// elevation prompt; elsewhere: pkexec). `status` is the launcher's exit
// status (0: started) and `output` its error output, or its normal output
// when it wrote no error; a launcher still running after `limit` is ended
// and counts as a failure.
struct ElevatedLaunch {
  int status = 0;
  std::string output;
};
ElevatedLaunch launch_elevated_visible(const std::filesystem::path& installer, std::chrono::seconds limit);

}  // namespace ombrix::platform
