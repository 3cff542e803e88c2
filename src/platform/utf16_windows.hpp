// The texts of the system are UTF-8; the Win32 calls take UTF-16. For the
// Windows files of every area (it includes <windows.h>).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace ombrix::platform {

// UTF-8 as UTF-16; an invalid sequence becomes U+FFFD.
inline std::wstring utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace ombrix::platform
