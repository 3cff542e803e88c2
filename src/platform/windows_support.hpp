// What the Windows files of this library share, and nothing outside it
// includes: UTF-8 <-> UTF-16 text, the long form of a path that the wide
// file calls take at any length, Windows errors as std::error_code (defined
// in files_windows.cpp), the shell (platform_windows.cpp) and whether the
// process has a terminal (console_windows.cpp).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ombrix::platform::windows {

// UTF-8 to UTF-16 and back; a bad sequence becomes U+FFFD.
std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The path as the wide calls take it whatever its length, and whatever its
// last steps are named (a device name such as "nul.txt", a trailing dot):
// absolute, its "." and ".." steps resolved, '\' between steps, behind the
// "\\?\" prefix (or "\\?\UNC\" for a share). A path that cannot be made
// absolute is given as it is.
std::wstring long_path(const std::filesystem::path& path);

// A Windows error: the common ones as their portable condition (their
// messages then the same as on other systems), the rest in the system's own
// category.
std::error_code error_from(DWORD code);
inline std::error_code last_error() { return error_from(::GetLastError()); }

// ShellExecuteExW of `verb` on `file`, with COM on the calling thread for
// the length of the call (as shell extensions need); the shell's value as
// ShellExecute gives it: more than 32 when started, else the error's code
// (defined in platform_windows.cpp).
INT_PTR shell_execute(const wchar_t* verb, const std::wstring& file, const std::wstring& parameters);

// The process was started with a terminal or with its standard error going
// somewhere (a pipe, a file), whatever redirect_standard_streams did since.
bool console_reachable();

}  // namespace ombrix::platform::windows
