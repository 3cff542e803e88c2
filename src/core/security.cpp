/*
 * Signs a JSON payload with its signing time and later checks and unpacks the result. sign_token
 * encodes both parts and appends an HMAC over the encoded text; verify_token undoes this from the
 * right, checking the signature before it decodes the time or parses the payload. is_admin_payload
 * then takes what verify_token returned. A failed verification comes back as an empty optional,
 * with no reason given.
 */
#include "core/security.hpp"

#include "core/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>
#include <cstdio>

namespace ombrix::security {

namespace {

std::string hmac_sha256(const std::string& key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Seconds since the epoch as eight big-endian bytes.
std::string encode_time(std::int64_t t) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i) {
    // The lowest byte goes last: 258 ends in the bytes 01 02.
    b[static_cast<size_t>(i)] = static_cast<char>(t & 0xFF);
    t >>= 8;
  }
  return b;
}

std::optional<std::int64_t> decode_time(std::string_view b) {
  if (b.size() != 8) return std::nullopt;
  std::int64_t t = 0;
  for (unsigned char c : b) t = (t << 8) | c;
  return t;
}

}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sign_token(const nlohmann::json& data, const std::string& secret_key, double signed_at) {
  std::string body = base64url_encode(data.dump()) + "." +
                     base64url_encode(encode_time(static_cast<std::int64_t>(std::floor(signed_at))));
  return body + "." + base64url_encode(hmac_sha256(secret_key, body));
}

std::optional<nlohmann::json> verify_token(std::string_view token, const std::string& secret_key,
                                           std::int64_t max_age_seconds, double now) {
  size_t last = token.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view body = token.substr(0, last);
  auto signature = base64url_decode(token.substr(last + 1));
  // The HMAC is made over the text as received, so a change to either encoded part fails here.
  if (!signature || !constant_time_equals(*signature, hmac_sha256(secret_key, body))) return std::nullopt;

  size_t mid = body.rfind('.');
  if (mid == std::string_view::npos) return std::nullopt;
  auto stamp = base64url_decode(body.substr(mid + 1));
  if (!stamp) return std::nullopt;
  auto signed_at = decode_time(*stamp);
  if (!signed_at) return std::nullopt;
  double age = now - static_cast<double>(*signed_at);
  // A time stamp up to 60 seconds ahead of now is accepted: with signed_at 1000, now 940 passes
  // and 939 does not.
  if (age > static_cast<double>(max_age_seconds) || age < -60.0) return std::nullopt;

  auto payload = base64url_decode(body.substr(0, mid));
  if (!payload) return std::nullopt;
  // Without exceptions a parse error gives a discarded value, which is_object() refuses.
  auto data = nlohmann::json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!data.is_object()) return std::nullopt;
  return data;
}

bool is_admin_payload(const std::optional<nlohmann::json>& payload) {
  if (!payload || !payload->is_object()) return false;
  auto it = payload->find("admin");
  // Only a JSON true counts; 1 or "true" does not.
  return it != payload->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace ombrix::security
