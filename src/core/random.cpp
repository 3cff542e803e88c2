/*
 * Draws bytes from OpenSSL and shapes them into tokens and UUIDs; a failed draw throws, so callers
 * never get the zero-filled buffer.
 */
#include "core/random.hpp"

#include "core/encoding.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace ombrix {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source unavailable");
  return out;
}

std::string random_token(std::size_t n) { return base64url_encode(random_bytes(n)); }

std::string uuid4() {
  std::string b = random_bytes(16);
  // Version and variant bits overwrite six random ones: 0xAB in byte 6 becomes 0x4B, 0xFF in byte
  // 8 becomes 0xBF.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto c = static_cast<unsigned char>(b[i]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace ombrix
