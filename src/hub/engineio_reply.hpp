// What an HTTP request of the Engine.IO layer is answered with: the session
// state machine answers its polling requests with these, the endpoint writes
// them (engineio_endpoint.cpp) and answers its own refusals with them.
// Internal to the hub; no network type.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ombrix::hub {

// The answers of the protocol to a request it cannot serve.
enum class ErrorCode { unknown_transport, unknown_sid, bad_handshake_method, bad_request, forbidden, unsupported_protocol };

inline const char* error_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::unknown_transport: return "Transport unknown";
    case ErrorCode::unknown_sid: return "Session ID unknown";
    case ErrorCode::bad_handshake_method: return "Bad handshake method";
    case ErrorCode::bad_request: return "Bad request";
    case ErrorCode::forbidden: return "Forbidden";
    case ErrorCode::unsupported_protocol: return "Unsupported protocol version";
  }
  return "Bad request";
}

// An HTTP answer of the endpoint.
struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=UTF-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

inline Reply error_reply(ErrorCode code) {
  Reply r;
  r.status = code == ErrorCode::forbidden ? 403 : 400;
  r.content_type = "application/json";
  r.body = "{\"code\":" + std::to_string(static_cast<int>(code)) + ",\"message\":\"" + error_message(code) + "\"}";
  return r;
}

inline Reply text_reply(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

}  // namespace ombrix::hub
