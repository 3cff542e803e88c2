/*
 * Implements the request and response values and the text formats around them: query strings,
 * forms, cookies, JSON and download names. The Request accessors parse the raw header, query or
 * body anew on each call and return copies, so nothing is cached and a caller needing several
 * values does better to fetch the whole map once. The Response factories for text, HTML and JSON
 * all end in text(), and JSON passes through dump_json() on the way. Malformed input is mostly
 * tolerated; a broken multipart body is the case that throws.
 */
#include "http/types.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "http/multipart.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>


namespace ombrix::http {

namespace {

// Undoes the quoting of a cookie value: "..." with backslash and octal escapes.
std::string unquote_cookie(std::string_view v) {
  // Without a quote at both ends the value is returned untouched, backslashes included.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      // Three digits make one byte: \054 is 0*64 + 5*8 + 4 = 44, a comma. Any other escaped
      // character stands for itself, and a backslash at the very end is kept.
      if (i + 3 < v.size() && std::isdigit(static_cast<unsigned char>(v[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(v[i + 2])) && std::isdigit(static_cast<unsigned char>(v[i + 3]))) {
        out += static_cast<char>((v[i + 1] - '0') * 64 + (v[i + 2] - '0') * 8 + (v[i + 3] - '0'));
        i += 3;
      } else {
        out += v[++i];
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

// Plus signs are replaced before the percent escapes are decoded, so an escaped plus survives:
// "a+b%2Bc" becomes "a b+c". If decoding fails, the text returned already has its plus signs
// turned into spaces.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  if (auto d = percent_decode(plus)) return *d;
  return plus;  // malformed escapes are kept as written
}

}  // namespace

// ---------------------------------------------------------------- Request

bool set_target(Request& req, std::string_view target) {
  // The split comes before decoding, so an escaped "%3F" stays part of the path. "/a%20b?x=1"
  // gives the path "/a b" and the raw query "x=1", which query() decodes later.
  const std::size_t q = target.find('?');
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = percent_decode(target.substr(0, q));
  // On false, raw_query has already been replaced while path still holds its former value, so the
  // request must not be used as if its target were set.
  if (!decoded || decoded->find('\0') != std::string::npos) return false;
  req.path = std::move(*decoded);
  return true;
}

// Names compare without regard to ASCII case; if a header is repeated, the first one is returned.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return v;
  return std::nullopt;
}

std::map<std::string, std::string> Request::cookies() const {
  auto h = header("cookie");
  if (!h) return {};
  return parse_cookie_header(*h);
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  auto all = cookies();
  auto it = all.find(std::string(name));
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// Equal keys keep their order of arrival in the multimap, so the first one wins: "a=1&a=2" gives
// "1". The name is compared with the decoded key.
std::optional<std::string> Request::query(std::string_view name) const {
  for (const auto& [k, v] : parse_urlencoded(raw_query))
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::content_type() const {
  auto h = header("content-type");
  if (!h) return {};
  std::string_view v = *h;
  // Parameters are dropped and case is folded, so "Text/HTML; charset=utf-8" gives "text/html" and
  // can be compared directly.
  return ascii_lower(std::string(trim_ascii(v.substr(0, v.find(';')))));
}

// A body of another type gives an empty map, not an error. A multipart body that cannot be parsed
// throws HttpError 400 from multipart_fields().
std::multimap<std::string, std::string> Request::form() const {
  if (auto boundary = multipart_boundary(header("content-type").value_or(""))) return multipart_fields(*boundary, body);
  if (content_type() != "application/x-www-form-urlencoded") return {};
  return parse_urlencoded(body);
}

// ---------------------------------------------------------------- Response

Response& Response::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers)
    if (iequals_ascii(n, name)) {
      // Replaces the value in place, keeping the position and the spelling of the name. Only the
      // first match is touched, so further ones added by add_header() remain.
      v = std::move(value);
      return *this;
    }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Does not look for an existing header; meant for those that may repeat, such as Set-Cookie.
Response& Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return v;
  return std::nullopt;
}

std::uint64_t Response::body_size() const {
  // The file outranks the shared body, which outranks the plain one. For a byte range this is the
  // length of the part, not of the whole file.
  if (file) return file->length;
  if (shared_body) return shared_length;
  return body.size();
}

Response Response::text(std::string body, int status, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", std::move(content_type));
  return r;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::json_text(std::string json, int status) {
  return text(std::move(json), status, "application/json");
}

Response Response::json(const nlohmann::json& value, int status) { return json_text(dump_json(value), status); }
Response Response::json(const nlohmann::ordered_json& value, int status) { return json_text(dump_json(value), status); }

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.set_header("Location", std::move(location));
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// Builds {"detail":"..."}; going through the JSON library escapes quotes and control characters in
// the message.
Response Response::detail(int status, std::string_view message) {
  nlohmann::ordered_json j;
  j["detail"] = std::string(message);
  return json(j, status);
}

// ---------------------------------------------------------------- errors

ValidationError::ValidationError(std::vector<Problem> p) : std::runtime_error("validation error"), problems(std::move(p)) {}

ValidationError ValidationError::missing(std::string where, std::string name) {
  return ValidationError({Problem{{std::move(where), std::move(name)}, "Field required", "missing"}});
}

ValidationError ValidationError::invalid(std::string where, std::string name, std::string msg, std::string type) {
  return ValidationError({Problem{{std::move(where), std::move(name)}, std::move(msg), std::move(type)}});
}

std::string dump_json(const nlohmann::json& value) {
  // Compact output with UTF-8 left unescaped. With "replace", invalid UTF-8 becomes U+FFFD; the
  // library's default would throw while a response is being built.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------- parsing

std::multimap<std::string, std::string> parse_urlencoded(std::string_view text) {
  std::multimap<std::string, std::string> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Pairs are split before they are decoded, so an escaped "%26" or "%3D" is data. "a=1&&b"
    // gives a as "1" and b as empty, and "k=x=y" gives k the value "x=y".
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) out.emplace(form_decode(pair), "");
    else out.emplace(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::multimap<std::string, std::string> multipart_fields(const std::string& boundary, std::string_view body) {
  std::multimap<std::string, std::string> fields;
  // Points at the value being filled, or is null while a file part passes, whose data is dropped.
  // Multimap elements do not move, so adding fields leaves the pointer valid. Data is appended
  // because a part may arrive in pieces.
  std::string* text = nullptr;
  MultipartParser parser(boundary, {[&](const MultipartPart& part) {
                                      text = part.filename ? nullptr : &fields.emplace(part.name, std::string())->second;
                                    },
                                    [&](std::string_view data) {
                                      if (text) text->append(data);
                                    },
                                    [&] { text = nullptr; }});
  try {
    parser.feed(body);
    parser.finish();
  } catch (const MultipartError& e) {
    // Turns the parser's error into a 400 answer; fields gathered so far are discarded.
    throw HttpError(400, std::string("Formulaire invalide : ") + e.what());
  }
  return fields;
}

std::map<std::string, std::string> parse_cookie_header(std::string_view header, CookieValues values) {
  std::map<std::string, std::string> out;
  while (!header.empty()) {
    size_t semi = header.find(';');
    std::string_view chunk = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::string_view key, value;
    size_t eq = chunk.find('=');
    if (eq == std::string_view::npos) {
      // A chunk without "=" is a value with an empty name.
      value = chunk;
    } else {
      key = chunk.substr(0, eq);
      value = chunk.substr(eq + 1);
    }
    // Trimming comes first because unquote_cookie() wants the quotes at the very ends.
    key = trim_ascii(key);
    value = trim_ascii(value);
    if (key.empty() && value.empty()) continue;
    // A repeated name keeps its last value, unlike in query(). The header was split at each ";"
    // before any unquoting, so a semicolon inside a value has to be written as \073.
    out[std::string(key)] = values == CookieValues::unquoted ? unquote_cookie(value) : std::string(value);
  }
  return out;
}

}  // namespace ombrix::http

namespace ombrix::http {

std::string attachment_disposition(std::string_view name) {
  // Code points of the UTF-8 name; an invalid byte stands for itself.
  std::vector<std::uint32_t> points;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The leading bits give the sequence length: 110 for two bytes, 1110 for three, 11110 for
    // four. Zero marks a byte that cannot start a sequence.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len != 0 && i + len <= name.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(name[i + k]);
      if ((cc >> 6) != 2) ok = false;
      // Each following byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9, "é".
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      cp = 0xFFFD;
      // Moves on by a single byte, so a valid character right after a broken one is still
      // recognised.
      len = 1;
    }
    points.push_back(cp);
    i += len;
  }
  // A quote, backslash, semicolon or control character could end or distort the header parameter.
  auto plain = [](std::uint32_t cp) { return cp >= 0x20 && cp != 0x7F && cp != '"' && cp != '\\' && cp != ';'; };
  bool ascii = true;
  for (auto cp : points) ascii = ascii && cp < 0x80 && plain(cp);
  std::string out = "attachment; filename=";
  if (ascii) return out.append(name);
  // The fallback for old clients: Latin-1 letters without their accents,
  // anything else "_". Browsers save under the UTF-8 form.
  static constexpr std::string_view kLatin1Letters =
      "AAAAAAACEEEEIIIIDNOOOOO_OUUUUYTsaaaaaaaceeeeiiiidnooooo_ouuuuyty";
  // One output character per code point: "Été 1.pdf" becomes "Ete_1.pdf". The table has 64
  // entries, for 0xC0 to 0xFF; "é" is 0xE9, entry 41, an "e".
  for (auto cp : points) {
    if (cp < 0x80 && plain(cp) && cp != ' ') out += static_cast<char>(cp);
    else if (cp >= 0xC0 && cp <= 0xFF) out += kLatin1Letters[cp - 0xC0];
    else out += '_';
  }
  out += "; filename*=UTF-8''";
  static const char* hex = "0123456789ABCDEF";
  // Works on the bytes of the name, not on the code points: "é" is written as %C3%A9, high half of
  // each byte first.
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace ombrix::http
