/*
 * Hands the search to memmem and turns the pointer it returns into an offset.
 */
#include "platform/find_bytes.hpp"

#include <string.h>  // memmem

namespace ombrix::platform {

std::size_t find_bytes(std::string_view haystack, std::string_view needle) {
  // An empty needle matches at 0, even in an empty haystack.
  if (needle.empty()) return 0;
  const void* at = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return at ? static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data()) : std::string_view::npos;
}

}  // namespace ombrix::platform
