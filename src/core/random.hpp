// Random values from the operating system's secure source (OpenSSL).
#pragma once

#include <cstddef>
#include <string>

namespace ombrix {

// n random bytes.
std::string random_bytes(std::size_t n);

// n random bytes as URL-safe Base64 without padding.
std::string random_token(std::size_t n);

// A version 4 UUID in its canonical 36-character lower-case form.
std::string uuid4();

}  // namespace ombrix
