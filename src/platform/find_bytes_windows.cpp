// The Microsoft C library has no memmem: the standard library's
// Boyer-Moore-Horspool searcher stands in.
#include "platform/find_bytes.hpp"

#include <algorithm>
#include <functional>

namespace ombrix::platform {

std::size_t find_bytes(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  const auto at = std::search(haystack.begin(), haystack.end(),
                              std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
  return at == haystack.end() ? std::string_view::npos : static_cast<std::size_t>(at - haystack.begin());
}

}  // namespace ombrix::platform
