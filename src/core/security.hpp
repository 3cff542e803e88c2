// The organiser's signed token: a JSON object and the time it was signed,
// with an HMAC-SHA256 signature over both made with SECRET_KEY. It is signed,
// not encrypted. It holds only letters, digits, '-', '_' and '.', so that it
// travels unquoted in a cookie:
//     base64url(json) "." base64url(signing time) "." base64url(signature)
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::security {

inline constexpr const char* SESSION_COOKIE_NAME = "session";

std::string sign_token(const nlohmann::json& data, const std::string& secret_key, double signed_at);

// The payload of a valid token: signature matching under the key, signed no
// more than max_age_seconds before `now`, payload a JSON object. Anything
// else gives nothing.
std::optional<nlohmann::json> verify_token(std::string_view token, const std::string& secret_key,
                                           std::int64_t max_age_seconds, double now);

// True when a verified payload marks the organiser ({"admin": true}).
bool is_admin_payload(const std::optional<nlohmann::json>& payload);

// Constant-time comparison of two texts.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace ombrix::security
