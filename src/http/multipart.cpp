#include "http/multipart.hpp"

#include "core/encoding.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ombrix::http {

namespace {

// Parameters of a header value: `form-data; name="a"; filename="b.jpg"`.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = value.find(';');
  if (i == std::string_view::npos) return out;
  value.remove_prefix(i + 1);
  while (!value.empty()) {
    value = trim_ascii(value);
    size_t eq = value.find('=');
    size_t semi = value.find(';');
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
  for (auto& [k, v] : header_params(content_type))
    if (k == "boundary" && !v.empty() && v.size() <= 200) return v;
  return std::nullopt;
}

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks, Limits limits)
    : delimiter_("--" + boundary), body_delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)), limits_(limits) {}

void MultipartParser::feed(std::string_view chunk) {
  if (state_ == State::epilogue) return;  // what follows the closing delimiter is ignored
  buffer_.append(chunk);
  process();
}

void MultipartParser::finish() {
  if (state_ != State::epilogue) throw MultipartError("formulaire incomplet");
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
          size_t q2 = q == std::string::npos ? q : v.find('\'', q + 1);
          if (q2 != std::string::npos)
            if (auto d = percent_decode(std::string_view(v).substr(q2 + 1))) extended_filename = *d;
        }
      }
      if (extended_filename) part.filename = extended_filename;
      else part.filename = plain_filename;
    } else if (name == "content-type") {
      part.content_type = std::string(value);
    }
  }
  if (!disposition) throw MultipartError("partie sans Content-Disposition");
  if (++parts_ > limits_.max_parts) throw MultipartError("trop de parties");
  if (cb_.begin) cb_.begin(part);
}

void MultipartParser::process() {
  for (;;) {
    switch (state_) {
      case State::preamble: {
        size_t at = buffer_.find(delimiter_);
        if (at == std::string::npos) {
          // keep only what may still begin a delimiter
          if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
          if (buffer_.size() > limits_.max_header_bytes) throw MultipartError("délimiteur introuvable");
          return;
        }
        buffer_.erase(0, at + delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::after_delimiter: {
        if (buffer_.size() < 2) return;
        if (buffer_.compare(0, 2, "--") == 0) {
          state_ = State::epilogue;
          buffer_.clear();
          return;
        }
        size_t eol = buffer_.find("\r\n");
        if (eol == std::string::npos) {
          if (buffer_.size() > 256) throw MultipartError("délimiteur invalide");
          return;
        }
        for (size_t i = 0; i < eol; ++i)
          if (buffer_[i] != ' ' && buffer_[i] != '\t') throw MultipartError("délimiteur invalide");
        buffer_.erase(0, eol + 2);
        state_ = State::headers;
        break;
      }
      case State::headers: {
        size_t end = buffer_.find("\r\n\r\n");
        size_t skip = 4;
        if (buffer_.compare(0, 2, "\r\n") == 0) {  // a part without any header line
          end = 0;
          skip = 2;
        }
        if (end == std::string::npos) {
          if (buffer_.size() > limits_.max_header_bytes) throw MultipartError("en-têtes de partie trop longs");
          return;
        }
        if (end > limits_.max_header_bytes) throw MultipartError("en-têtes de partie trop longs");
        parse_headers(std::string_view(buffer_).substr(0, end));
        buffer_.erase(0, end + skip);
        state_ = State::data;
        break;
      }
      case State::data: {
        size_t at = buffer_.find(body_delimiter_);
        if (at == std::string::npos) {
          // Hand on everything that cannot be the start of a delimiter.
          if (buffer_.size() >= body_delimiter_.size()) {
            size_t safe = buffer_.size() - (body_delimiter_.size() - 1);
            if (cb_.data) cb_.data(std::string_view(buffer_).substr(0, safe));
            buffer_.erase(0, safe);
          }
          return;
        }
        if (at > 0 && cb_.data) cb_.data(std::string_view(buffer_).substr(0, at));
        if (cb_.end) cb_.end();
        buffer_.erase(0, at + body_delimiter_.size());
        state_ = State::after_delimiter;
        break;
      }
      case State::epilogue:
        buffer_.clear();
        return;
    }
  }
}

}  // namespace ombrix::http
