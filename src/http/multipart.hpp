// A streaming reader of multipart/form-data bodies. Beast has none, and
// uploads reach 500 MiB: the body is fed in pieces as it arrives and each
// part's data is handed on at once, so memory stays bounded by one piece plus
// a boundary's length, whatever the part sizes. Headers of a part and the
// number of parts are bounded too.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrix::http {

struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;  // present for file parts (may be empty)
  std::string content_type;
};

struct MultipartLimits {
  std::size_t max_header_bytes = 16 * 1024;  // per part
  std::size_t max_parts = 64;
};

class MultipartParser {
 public:
  struct Callbacks {
    std::function<void(const MultipartPart&)> begin;
    std::function<void(std::string_view)> data;
    std::function<void()> end;
  };
  using Limits = MultipartLimits;

  MultipartParser(std::string boundary, Callbacks callbacks, Limits limits = Limits{});

  // Throws MultipartError on malformed input; exceptions of the callbacks
  // pass through.
  void feed(std::string_view chunk);
  // The body is over: throws unless the closing delimiter was seen.
  void finish();
  bool done() const { return state_ == State::epilogue; }

 private:
  enum class State { preamble, after_delimiter, headers, data, epilogue };
  void process();
  void parse_headers(std::string_view block);

  std::string delimiter_;      // "--" + boundary
  std::string body_delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  Limits limits_;
  State state_ = State::preamble;
  std::string buffer_;
  std::size_t parts_ = 0;
};

// The boundary parameter of a multipart/form-data Content-Type, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace ombrix::http
