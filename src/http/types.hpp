// The request and response of the HTTP application, as every endpoint sees
// them. The network layer (server.cpp) fills and sends them; nothing here
// depends on it.
#pragma once

#include "core/async.hpp"
#include "platform/files.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ReceivedForm;  // form.hpp

struct Request {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as received: path and query, still encoded
  std::string path;     // percent-decoded path
  std::string raw_query;
  Headers headers;
  std::string body;     // the whole body, for routes that take it buffered
  std::shared_ptr<ReceivedForm> form_data;  // the received form, for routes that take a form
  std::string peer_ip;  // client address; "127.0.0.1" when unknown
  std::uint16_t peer_port = 0;
  std::map<std::string, std::string> path_params;

  std::optional<std::string> header(std::string_view name) const;  // first one, any letter case
  std::optional<std::string> cookie(std::string_view name) const;
  std::map<std::string, std::string> cookies() const;
  std::optional<std::string> query(std::string_view name) const;  // first value
  std::string content_type() const;  // media type, lower case, without parameters
  // Text fields of a form in the whole body, sent url-encoded or as
  // multipart/form-data (file parts left out; the encodings answer alike).
  // A malformed multipart body is refused with 400.
  std::multimap<std::string, std::string> form() const;
};

// An open file (closed when the last response holding it is gone).
struct FileSource {
  std::shared_ptr<const platform::File> handle;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A response body made while it is sent (an archive): next() gives the next
// piece, an empty piece at the end. It runs on the connection's network
// thread; what it throws cuts the connection short (the head has long gone),
// so the client sees an incomplete body, never a wrong one.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Task<std::string> next() = 0;
  // The body's length when it is known before it is made: sent as its
  // Content-Length (a body that does not keep to it is cut short).
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  // Once the sending is over, from the network thread that sent it: `whole`
  // when every byte, the end included, was written to the connection.
  virtual void sent(bool whole) { (void)whole; }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body shared among many responses (encoded events), or a file on disk.
  std::shared_ptr<const std::string> shared_body;
  std::size_t shared_offset = 0;
  std::size_t shared_length = 0;
  std::optional<FileSource> file;
  std::shared_ptr<BodySource> source;  // without a length, sent chunked (HTTP/1.0: until the connection closes)

  Response& set_header(std::string name, std::string value);
  Response& add_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;
  std::uint64_t body_size() const;

  static Response text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static Response html(std::string body, int status = 200);
  static Response json_text(std::string json, int status = 200);
  static Response json(const nlohmann::json& value, int status = 200);
  static Response json(const nlohmann::ordered_json& value, int status = 200);
  static Response redirect(std::string location, int status = 307);
  static Response empty(int status);
  // {"detail": message}
  static Response detail(int status, std::string_view message);
};

// A refusal with a status and a French message, answered as {"detail": ...}.
struct HttpError : std::runtime_error {
  int status;
  explicit HttpError(int code, const std::string& message) : std::runtime_error(message), status(code) {}
};

// Parameters missing or of the wrong type: 422 with a list of problems.
struct ValidationError : std::runtime_error {
  struct Problem {
    std::vector<std::string> loc;  // e.g. {"body", "password"}
    std::string msg;
    std::string type;
  };
  std::vector<Problem> problems;
  explicit ValidationError(std::vector<Problem> p);
  static ValidationError missing(std::string where, std::string name);
  static ValidationError invalid(std::string where, std::string name, std::string msg, std::string type);
};

// Takes a request target as received: the raw query after the first '?',
// the path before it percent-decoded. False when the path's escapes are
// malformed or decode to a NUL byte (the request is answered 400).
bool set_target(Request& req, std::string_view target);

// The Content-Disposition value of a download: "attachment; filename=" and
// the name as it stands when it is plain ASCII, otherwise an ASCII fallback
// (accents taken off Latin-1 letters) beside the RFC 6266 form
// filename*=UTF-8''... of the UTF-8 name: browsers read raw Latin-1 bytes in
// a header as anything but the name, and save under a name of their own.
std::string attachment_disposition(std::string_view utf8_name);

// JSON text of a value as the API writes it (UTF-8, compact; invalid UTF-8
// replaced rather than refused).
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

// Text fields of a whole multipart/form-data body (file parts left out).
// Throws HttpError 400 when the body is malformed.
std::multimap<std::string, std::string> multipart_fields(const std::string& boundary, std::string_view body);

// "a=1&b=x+y" -> pairs, with '+' as a space and percent escapes decoded.
std::multimap<std::string, std::string> parse_urlencoded(std::string_view text);

// Cookies of a Cookie header: name=value pairs split on ';', names and values
// trimmed of ASCII blanks, a later cookie of a name replacing an earlier one.
// Quoted values are unquoted, unless `values` asks for them as sent (the
// hub reads the admin token that way).
enum class CookieValues { unquoted, as_sent };
std::map<std::string, std::string> parse_cookie_header(std::string_view header,
                                                       CookieValues values = CookieValues::unquoted);

}  // namespace ombrix::http
