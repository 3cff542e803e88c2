// Message digests (OpenSSL): MD5 for in-process fingerprints, SHA-256 for
// checksums of downloads and packages. Results in lower-case hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace ombrix {

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

}  // namespace ombrix
