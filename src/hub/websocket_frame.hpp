// WebSocket framing, server side (RFC 6455, no extensions). The frames of a
// client are masked and may split a message into fragments, with control
// frames (ping, pong, close) between them; the frames of the server are
// unmasked and never fragmented, so that one encoded frame can go to any
// number of connections as it is. Pure codec: no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::hub::websocket {

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

// Close codes the server sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidData = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;
inline constexpr std::uint16_t kCloseNoCode = 1005;  // a close frame without a code

// The header of an unmasked frame with FIN set, and a whole frame.
std::string frame_header(Opcode opcode, std::size_t payload_size);
std::string encode_frame(Opcode opcode, std::string_view payload);
std::string encode_close(std::uint16_t code, std::string_view reason = {});

// Sec-WebSocket-Accept for the client's Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

bool valid_utf8(std::string_view text);

// What a client's bytes amount to, one event at a time.
struct Event {
  enum class Kind { message, ping, pong, close, error };
  Kind kind = Kind::message;
  bool binary = false;
  std::string data;        // the message, the ping or pong payload, the close reason
  std::uint16_t code = 0;  // close: the peer's code; error: the code to close with
};

// Reassembles a client's frames into messages and control events. After a
// close or an error it takes no more.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // Consumes bytes from the front of `in` until an event is complete (then
  // returned, the rest of `in` left for the next call) or `in` is used up.
  std::optional<Event> next(std::string_view& in);

  bool finished() const { return finished_; }
  // Payload bytes still to come in the current frame (to size reads).
  std::uint64_t pending_payload() const { return in_payload_ ? remaining_ : 0; }

 private:
  std::optional<Event> header_complete();
  std::optional<Event> frame_complete();
  Event fail(std::uint16_t code);

  std::size_t max_message_;
  std::array<unsigned char, 14> header_{};
  std::size_t header_size_ = 0;
  bool in_payload_ = false;
  bool fin_ = false;
  Opcode opcode_ = Opcode::continuation;
  std::array<unsigned char, 4> mask_{};
  std::uint64_t remaining_ = 0;
  std::uint64_t offset_ = 0;  // position in the frame's payload, for the mask
  bool in_message_ = false;   // a fragmented message has begun
  bool message_binary_ = false;
  std::string message_;
  std::string control_;
  bool finished_ = false;
};

}  // namespace ombrix::hub::websocket
