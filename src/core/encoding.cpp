/*
 * Translates bytes to and from Base64, hexadecimal and percent-escaped text. Both Base64 variants
 * run through the same encode and decode routines and differ only in alphabet and padding. The
 * decoders return an empty optional on malformed input instead of a partial result.
 */
#include "core/encoding.hpp"

#include <array>
#include <cstdint>

namespace ombrix {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Every started group of three bytes takes four symbols; without padding this is an upper bound.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes may remain, their missing low bits filled with zeros: "A" becomes "QQ==" and
  // "AB" becomes "QUI=", or "QQ" and "QUI" without padding.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Reverse lookup from byte to six-bit value. -1 marks bytes outside the alphabet, and the unsigned
// cast keeps bytes above 127 from giving a negative index.
std::array<int8_t, 256> table_for(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// Decodes groups of four symbols; `padded` demands '=' padding to a multiple of 4.
std::optional<std::string> decode(std::string_view text, const std::array<int8_t, 256>& table, bool padded) {
  size_t pad = 0;
  if (padded) {
    // Also guarantees that non-empty text has at least four characters, so looking back for two
    // '=' stays in range. A third '=' is left in the text and fails the table lookup.
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    text = text.substr(0, text.size() - pad);
  } else if (text.size() % 4 == 1) {
    // A single leftover symbol carries six bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Older bits drop off the top of the unsigned accumulator; only the lowest `bits` bits are
    // still pending.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // leftover bits must be zero (canonical encoding)
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded && pad > 0 && (text.size() + pad) % 4 != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStd, true); }

std::optional<std::string> base64_decode_strict(std::string_view text) {
  // Built on the first call and reused by later ones.
  static const auto table = table_for(kStd);
  return decode(text, table, true);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64url_decode(std::string_view text) {
  static const auto table = table_for(kUrl);
  return decode(text, table, false);
}

std::string hex_encode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both hex digits must be present, so "%2" at the end is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      // Decoded output is not scanned again, so "%252e" becomes "%2e" and not ".".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace ombrix
