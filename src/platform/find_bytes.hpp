// Finds a run of bytes in a larger one: the multipart reader looks for its
// delimiter in every byte of an upload, so this takes the C library's own
// search where it has one (glibc's memmem reads ~17 GB/s, about twice a
// plain Boyer-Moore-Horspool, whose every step waits on its last load).
#pragma once

#include <string_view>

namespace ombrix::platform {

// The position of the first `needle` in `haystack`, or npos.
std::size_t find_bytes(std::string_view haystack, std::string_view needle);

}  // namespace ombrix::platform
