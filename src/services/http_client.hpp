// A blocking HTTP GET over libcurl, for the updates: the web-interface
// manifest and package, the application's signed manifest and installer.
//
// It runs on the calling thread and needs no event loop (the server calls it
// from its worker pool, the desktop launcher from a thread of its own).
// Redirects are followed over http and https only (never file: or other
// schemes); the time-out bounds the connection and each wait for data; the
// body is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrix::services {

// A network failure, a status outside 2xx or a body over the bound; the text
// is the HTTP client's.
struct HttpGetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HttpGetOptions {
  double timeout_seconds = 10.0;
  std::string user_agent;              // no User-Agent header when empty
  std::uint64_t max_body_bytes = 0;    // 0: no bound
};

// Hands the body to `sink` piece by piece as it arrives. What `sink` throws
// stops the transfer and reaches the caller.
void http_get(const std::string& url, const HttpGetOptions& options,
              const std::function<void(std::string_view)>& sink);

// The whole body.
std::string http_get(const std::string& url, const HttpGetOptions& options);

}  // namespace ombrix::services
