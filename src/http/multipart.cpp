/*
 * Splits a multipart body, given in pieces of any size, into parts reported through callbacks. The
 * state runs from preamble to after_delimiter, headers and data, back to after_delimiter for the
 * next part, and to epilogue at the closing delimiter. scan() handles the two states of unbounded
 * length and holds back only a possible start of a delimiter, while gather() collects the short,
 * bounded ones in buffer_ for step_small(). Callbacks run inside feed(), and the data views they
 * get are valid only during the call. finish() must follow the last piece, as it alone notices a
 * missing end.
 */
#include "http/multipart.hpp"

#include "core/encoding.hpp"
#include "platform/find_bytes.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace ombrix::http {

namespace {

// Parameters of a header value: `form-data; name="a"; filename="b.jpg"`.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  // Consumes `value` from the left, one parameter a turn, after dropping the leading word before
  // the first semicolon. Keys are lowercased and values keep their case.
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  if (i == std::string_view::npos) return out;
  value.remove_prefix(i + 1);
  while (!value.empty()) {
    value = trim_ascii(value);
    size_t eq = value.find('=');
    size_t semi = value.find(';');
    // A segment without "=" is skipped: in "x; name=a" the semicolon comes before the equals sign,
    // so "x" goes and "name" is read next.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      if (semi == std::string_view::npos) break;
      value.remove_prefix(semi + 1);
      continue;
    }
    std::string key = ascii_lower(std::string(trim_ascii(value.substr(0, eq))));
    value.remove_prefix(eq + 1);
    value = trim_ascii(value);
    std::string v;
    if (!value.empty() && value.front() == '"') {
      size_t j = 1;
      // A semicolon inside quotes belongs to the value, and a backslash makes the next character
      // literal. A missing closing quote takes all that is left, hence the min() below.
      for (; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j];
      }
      value.remove_prefix(std::min(value.size(), j + 1));
      size_t next = value.find(';');
      value = next == std::string_view::npos ? std::string_view{} : value.substr(next + 1);
    } else {
      size_t end = value.find(';');
      v = std::string(trim_ascii(value.substr(0, end)));
      value = end == std::string_view::npos ? std::string_view{} : value.substr(end + 1);
    }
    out.emplace_back(std::move(key), std::move(v));
  }
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  std::string_view type = trim_ascii(content_type.substr(0, content_type.find(';')));
  if (!iequals_ascii(type, "multipart/form-data")) return std::nullopt;
  // An empty boundary or one over 200 bytes counts as none, and FormReader then treats the body as
  // not multipart.
  for (auto& [k, v] : header_params(content_type))
    if (k == "boundary" && !v.empty() && v.size() <= 200) return v;
  return std::nullopt;
}

namespace {

// The longest end of `s` that begins `d` (shorter than `d`): what must be kept
// of a piece, since the next piece may complete a delimiter from it.
std::size_t partial_delimiter_at_end(std::string_view s, std::string_view d) {
  // For s = "abc\r\n-" and d = "\r\n--X", the search starts at 6 - 4 = 2, finds "\r" at 3, and
  // returns 3 because "\r\n-" begins d. Going from left to right gives the longest match.
  const std::size_t from = s.size() >= d.size() ? s.size() - (d.size() - 1) : 0;
  for (std::size_t p = from; p < s.size(); ++p) {
    const void* hit = std::memchr(s.data() + p, d.front(), s.size() - p);
    if (!hit) return 0;
    p = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    if (s.substr(p) == d.substr(0, s.size() - p)) return s.size() - p;
  }
  return 0;
}

constexpr std::size_t kMaxPadding = 256;  // blanks allowed after a delimiter

}  // namespace

// Inside data the delimiter includes the line break before it, which is therefore not handed on as
// content. The first delimiter may open the body, so the preamble looks for it without one.
MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks, Limits limits)
    : delimiter_("--" + boundary), body_delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)), limits_(limits) {}

void MultipartParser::feed(std::string_view chunk) {
  // What follows the closing delimiter is ignored.
  while (!chunk.empty() && state_ != State::epilogue) {
    if (state_ == State::preamble || state_ == State::data) chunk = scan(chunk);
    else chunk = gather(chunk);
  }
}

void MultipartParser::finish() {
  if (state_ != State::epilogue) throw MultipartError("formulaire incomplet");
}

void MultipartParser::hand_on(std::string_view data) {
  // Preamble bytes also come through here and are dropped by the state test.
  if (state_ == State::data && !data.empty() && cb_.data) cb_.data(data);
}

std::string_view MultipartParser::scan(std::string_view in) {
  const bool data = state_ == State::data;
  const std::string& d = data ? body_delimiter_ : delimiter_;
  // A delimiter that is found ends the data (or the preamble).
  auto found = [&](std::string_view rest) {
    // The end callback fires only when a part was open, not for the delimiter that closes the
    // preamble.
    if (data && cb_.end) cb_.end();
    state_ = State::after_delimiter;
    return rest;
  };

  if (!carry_.empty()) {
    // A delimiter beginning in the carried bytes ends within d.size() - 1
    // bytes of this piece.
    const std::size_t head = std::min(in.size(), d.size() - 1);
    std::string joined = carry_;
    joined.append(in.substr(0, head));
    const std::size_t pos = platform::find_bytes(joined, d);
    if (pos != std::string::npos) {
      // The position counts from the carried bytes, so their length is taken off. With "\r\n-"
      // carried, "-Xrest" arriving and the delimiter "\r\n--X", pos is 0 and used is 0 + 5 - 3 =
      // 2, which leaves "rest". The carry is shorter than a delimiter, so this cannot go negative.
      const std::size_t used = pos + d.size() - carry_.size();
      carry_.clear();
      hand_on(std::string_view(joined).substr(0, pos));
      return found(in.substr(used));
    }
    // `joined` holds the entire piece here, so what is not handed on becomes the new carry and
    // nothing remains to scan.
    if (head < d.size() - 1) {  // the whole piece was too short to tell
      const std::size_t keep = partial_delimiter_at_end(joined, d);
      carry_ = joined.substr(joined.size() - keep);
      hand_on(std::string_view(joined).substr(0, joined.size() - keep));
      return {};
    }
    // No delimiter starts in the carried bytes, so they are plain data. The piece itself is
    // scanned in full below, as none of it has been handed on yet.
    std::string carried = std::move(carry_);
    carry_.clear();
    hand_on(carried);
  }

  const std::size_t pos = platform::find_bytes(in, d);
  if (pos != std::string::npos) {
    // Must precede found(), which leaves the data state that hand_on() tests for.
    hand_on(in.substr(0, pos));
    return found(in.substr(pos + d.size()));
  }
  const std::size_t keep = partial_delimiter_at_end(in, d);
  hand_on(in.substr(0, in.size() - keep));
  // This tail could be the start of a delimiter, so it waits for the next piece.
  carry_.assign(in.substr(in.size() - keep));
  return {};
}

std::string_view MultipartParser::gather(std::string_view in) {
  // Never more than the step may need: what it leaves belongs to the next.
  const std::size_t window = state_ == State::headers ? limits_.max_header_bytes + 4 : kMaxPadding + 2;
  const std::size_t before = buffer_.size();
  // A step that asks for more leaves at most kMaxPadding or max_header_bytes in the buffer,
  // otherwise it throws. The subtraction therefore cannot wrap, and each turn takes at least one
  // byte.
  const std::size_t n = std::min(in.size(), window - before);
  buffer_.append(in.substr(0, n));
  const std::size_t used = step_small();
  if (used == std::string::npos) return in.substr(n);
  // A step completes only with a byte of this piece: used > before.
  buffer_.clear();
  // With "\r" buffered and "\nContent" arriving after a delimiter, used is 2 and before is 1, so
  // parsing goes on at "Content".
  return state_ == State::epilogue ? std::string_view{} : in.substr(used - before);
}

std::size_t MultipartParser::step_small() {
  if (state_ == State::after_delimiter) {
    // Two bytes are needed to tell the closing "--" from a line end or padding.
    if (buffer_.size() < 2) return std::string::npos;
    if (buffer_.compare(0, 2, "--") == 0) {
      state_ = State::epilogue;
      return buffer_.size();
    }
    const std::size_t eol = buffer_.find("\r\n");
    if (eol == std::string::npos) {
      if (buffer_.size() > kMaxPadding) throw MultipartError("délimiteur invalide");
      return std::string::npos;
    }
    for (std::size_t i = 0; i < eol; ++i)
      if (buffer_[i] != ' ' && buffer_[i] != '\t') throw MultipartError("délimiteur invalide");
    state_ = State::headers;
    return eol + 2;
  }
  // The headers of a part, up to the blank line.
  std::size_t end = buffer_.find("\r\n\r\n");
  std::size_t skip = 4;
  // The block is then empty, and parse_headers() rejects it for lack of a Content-Disposition.
  if (buffer_.compare(0, 2, "\r\n") == 0) {  // a part without any header line
    end = 0;
    skip = 2;
  }
  if (end == std::string::npos) {
    if (buffer_.size() > limits_.max_header_bytes) throw MultipartError("en-têtes de partie trop longs");
    return std::string::npos;
  }
  if (end > limits_.max_header_bytes) throw MultipartError("en-têtes de partie trop longs");
  // Calls the begin callback before the state becomes data, so a part is announced before its
  // first bytes.
  parse_headers(std::string_view(buffer_).substr(0, end));
  state_ = State::data;
  return end + skip;
}

void MultipartParser::parse_headers(std::string_view block) {
  MultipartPart part;
  bool disposition = false;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) throw MultipartError("en-tête de partie invalide");
    std::string name = ascii_lower(std::string(trim_ascii(line.substr(0, colon))));
    std::string_view value = trim_ascii(line.substr(colon + 1));
    if (name == "content-disposition") {
      disposition = true;
      std::optional<std::string> plain_filename, extended_filename;
      for (auto& [k, v] : header_params(value)) {
        if (k == "name") part.name = v;
        else if (k == "filename") plain_filename = v;
        else if (k == "filename*") {
          // RFC 5987: charset'language'percent-encoded
          size_t q = v.find('\'');
          // For "UTF-8''%C3%A9.jpg" the quotes are at 5 and 6, and decoding from 7 gives "é.jpg".
          // If a quote is missing or decoding fails, the plain filename remains in use.
          size_t q2 = q == std::string::npos ? q : v.find('\'', q + 1);
          if (q2 != std::string::npos)
            if (auto d = percent_decode(std::string_view(v).substr(q2 + 1))) extended_filename = *d;
        }
      }
      // The extended form wins whatever the order of the parameters. With neither, filename stays
      // unset and FormReader does not take the part for a file.
      if (extended_filename) part.filename = extended_filename;
      else part.filename = plain_filename;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) throw MultipartError("partie sans Content-Disposition");
  // Counted before the callback, so exactly max_parts parts are announced and the next one throws.
  if (++parts_ > limits_.max_parts) throw MultipartError("trop de parties");
  if (cb_.begin) cb_.begin(part);
}

}  // namespace ombrix::http
