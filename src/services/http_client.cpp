/*
 * Runs one libcurl GET per call and turns each way it can end into a plain return or an exception.
 * The callbacks share one Transfer on the stack of http_get: on_header and on_data stamp the last
 * activity, on_progress measures the silence since that stamp, and on_data feeds the sink. A
 * callback can stop libcurl only through its return value, so it first records the reason in
 * Transfer, which http_get reads once curl_easy_perform is back.
 */
#include "services/http_client.hpp"

#include "core/decimal.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

namespace ombrix::services {

namespace {

void global_init() {
  // Threads making their first request together wait here until the single initialisation has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

struct Transfer {
  CURL* handle = nullptr;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::exception_ptr failure;  // thrown by the sink
  // The wait for data: from the connection (or the last bytes received) on.
  Clock::duration max_wait{};
  bool connected = false;
  Clock::time_point last_activity{};
  bool stalled = false;
};

size_t on_header(char*, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  // Header lines of redirect responses count as activity too, so each hop restarts the wait.
  t->last_activity = Clock::now();
  return size * count;
}

// Called about once a second while nothing arrives, more often otherwise.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (!t->connected) {
    curl_off_t connect_time = 0;
    curl_easy_getinfo(t->handle, CURLINFO_CONNECT_TIME_T, &connect_time);
    if (connect_time <= 0) return 0;  // still connecting: the connection time-out applies
    // The wait starts at the connection, so a server that accepts and then sends nothing is still
    // timed out.
    t->connected = true;
    t->last_activity = now;
  }
  if (now - t->last_activity > t->max_wait) {
    t->stalled = true;
    return 1;  // stops the transfer
  }
  return 0;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  // Checked before delivery: with a bound of 100 and 90 bytes received, a piece of 20 is dropped
  // whole and the sink keeps its 90.
  if (t->max_bytes != 0 && t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // stops the transfer
  }
  t->received += n;
  try {
    (*t->sink)(std::string_view(data, n));
  } catch (...) {
    // An exception must not unwind through libcurl's C frames; it is kept here and rethrown by
    // http_get.
    t->failure = std::current_exception();
    return 0;
  }
  return n;
}

std::string too_large_text(std::uint64_t max_bytes) {
  return "Réponse trop volumineuse (plus de " + std::to_string(max_bytes) + " octets)";
}

}  // namespace

void http_get(const std::string& url, const HttpGetOptions& options,
              const std::function<void(std::string_view)>& sink) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpGetError("Client HTTP indisponible");
  CURL* h = curl.get();

  // At least 1 ms, because libcurl reads a connection time-out of 0 as its own default; 2.5 s
  // gives 2500.
  const long timeout_ms = std::lround(std::max(options.timeout_seconds, 0.001) * 1000.0);
  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;
  transfer.max_bytes = options.max_body_bytes;
  transfer.max_wait = std::chrono::milliseconds(timeout_ms);
  char error[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // Without this libcurl never calls on_progress, and a silent server would not be noticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Refuses early when the announced length is over the bound; on_data covers responses that
  // announce none.
  if (options.max_body_bytes != 0)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  // The recorded reasons come before rc, which after a stopped transfer holds only a generic write
  // or abort error.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw HttpGetError(too_large_text(options.max_body_bytes));
  if (transfer.stalled)
    throw HttpGetError("Délai dépassé : aucune donnée reçue pendant " + format_decimal(options.timeout_seconds) +
                       " s (" + url + ")");
  if (rc != CURLE_OK) throw HttpGetError(error[0] ? std::string(error) : std::string(curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // CURLOPT_FAILONERROR handles 400 and above; this catches the rest, such as a 304, whose rc is
  // CURLE_OK.
  if (status < 200 || status > 299)
    throw HttpGetError("The requested URL returned error: " + std::to_string(status));
}

std::string http_get(const std::string& url, const HttpGetOptions& options) {
  // If the transfer throws, the partial body is discarded with this local.
  std::string body;
  const std::function<void(std::string_view)> sink = [&](std::string_view piece) { body.append(piece); };
  http_get(url, options, sink);
  return body;
}

}  // namespace ombrix::services
