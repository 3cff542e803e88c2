// A streaming reader of multipart/form-data bodies. Beast has none, and
// uploads reach 500 MiB: the body is fed in pieces as it arrives and each
// part's data is handed on at once, as a view into the piece itself (no copy),
// so memory stays bounded by a boundary's length and one part's headers,
// whatever the part sizes. Headers of a part and the number of parts are
// bounded too.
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
  // pass through. The data callback's view lies in `chunk` (or, for the few
  // bytes that ended the previous piece, in the parser).
  void feed(std::string_view chunk);
  // The body is over: throws unless the closing delimiter was seen.
  void finish();
  bool done() const { return state_ == State::epilogue; }

 private:
  enum class State { preamble, after_delimiter, headers, data, epilogue };
  // The preamble and a part's data: looks for the next delimiter; returns
  // what follows it (empty while none was found).
  std::string_view scan(std::string_view in);
  // After a delimiter and a part's headers: gathers a bounded text.
  std::string_view gather(std::string_view in);
  // Bytes of buffer_ that completed the current step, or npos when more are needed.
  std::size_t step_small();
  void hand_on(std::string_view data);
  void parse_headers(std::string_view block);

  std::string delimiter_;       // "--" + boundary
  std::string body_delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  Limits limits_;
  State state_ = State::preamble;
  std::string carry_;   // scanning: the end of the last piece, which may begin a delimiter
  std::string buffer_;  // after a delimiter, a part's headers
  std::size_t parts_ = 0;
};

// The boundary parameter of a multipart/form-data Content-Type, or nothing.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace ombrix::http
