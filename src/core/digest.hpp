// Message digests (OpenSSL): MD5 for in-process fingerprints, SHA-256 for
// checksums of downloads and packages. Results in lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix {

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// SHA-256 of a file, read in pieces of `chunk_bytes`. Throws
// std::filesystem::filesystem_error when the file cannot be read.
std::string sha256_file_hex(const std::filesystem::path& file, std::size_t chunk_bytes = 1048576);

}  // namespace ombrix
