/*
 * Decodes a client's byte stream into WebSocket events and builds the server's outgoing frames.
 * FrameReader::next() gathers header bytes, has header_complete() check them and set up the
 * payload state, unmasks the payload as it arrives, and hands the finished frame to
 * frame_complete(). Everything half-read stays in the reader's fields, so input may be cut at any
 * byte and next() called again with the rest. Messages and control payloads have separate buffers,
 * because control frames may come between fragments. Refused input ends in fail(), after which
 * next() consumes nothing.
 */
#include "hub/websocket_frame.hpp"

#include "core/encoding.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace ombrix::hub::websocket {

namespace {

bool is_control(Opcode op) { return static_cast<std::uint8_t>(op) >= 8; }

bool known_opcode(unsigned op) { return op <= 2 || (op >= 8 && op <= 10); }

// 1005 is refused on the wire, so kCloseNoCode in an event can only mean that the close frame had
// no payload.
bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

std::string frame_header(Opcode opcode, std::size_t payload_size) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  // Shortest of the three length forms: 125 fits in the second byte, while 300 becomes 126, 1, 44
  // (1 * 256 + 44).
  if (payload_size < 126) {
    h.push_back(static_cast<char>(payload_size));
  } else if (payload_size <= 0xFFFF) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>((payload_size >> 8) & 0xFF));
    h.push_back(static_cast<char>(payload_size & 0xFF));
  } else {
    h.push_back(static_cast<char>(127));
    const auto n = static_cast<std::uint64_t>(payload_size);
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return h;
}

std::string encode_frame(Opcode opcode, std::string_view payload) {
  std::string out = frame_header(opcode, payload.size());
  out.append(payload);
  return out;
}

std::string encode_close(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // A control frame carries at most 125 bytes and the code takes two, which leaves 123 for the
  // reason.
  payload.append(reason.substr(0, 123));
  return encode_frame(Opcode::close, payload);
}

std::string accept_key(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The bounds test comes first, so a sequence cut off by the end of the text fails instead of
  // reading past it.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      i += 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
      if (!cont(1, lo, hi) || !cont(2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
      if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return false;
      i += 4;
    } else {
      // Here c is a continuation byte without a lead, 0xC0 or 0xC1 (only overlong forms), or 0xF5
      // and above (past U+10FFFF).
      return false;
    }
  }
  return true;
}

std::optional<Event> FrameReader::next(std::string_view& in) {
  while (!finished_ && !in.empty()) {
    if (!in_payload_) {
      header_[header_size_++] = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      if (header_size_ < 2) continue;
      const unsigned len7 = header_[1] & 0x7F;
      // A 126 length with a mask needs 2 + 2 + 4 = 8 bytes; the longest header, 2 + 8 + 4 = 14,
      // just fills header_.
      const std::size_t needed = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      if (header_size_ < needed) continue;
      if (auto event = header_complete()) return event;
      continue;
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    std::string& target = is_control(opcode_) ? control_ : message_;
    const std::size_t start = target.size();
    target.append(in.data(), take);
    // The mask runs on across input pieces: after a first piece of 5 bytes, the next one starts
    // with mask_[5 & 3], which is mask_[1].
    for (std::size_t k = 0; k < take; ++k) target[start + k] = static_cast<char>(target[start + k] ^ mask_[(offset_ + k) & 3]);
    offset_ += take;
    remaining_ -= take;
    in.remove_prefix(take);
    if (remaining_ == 0) {
      in_payload_ = false;
      header_size_ = 0;
      if (auto event = frame_complete()) return event;
    }
  }
  return std::nullopt;
}

std::optional<Event> FrameReader::header_complete() {
  const unsigned char b0 = header_[0], b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  const unsigned op = b0 & 0x0F;
  if ((b0 & 0x70) != 0 || !known_opcode(op)) return fail(kCloseProtocolError);  // no extension was agreed
  if ((b1 & 0x80) == 0) return fail(kCloseProtocolError);                       // a client masks every frame
  std::uint64_t length = b1 & 0x7F;
  std::size_t at = 2;
  if (length == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    // A length must use its shortest form, so 126 followed by 0, 100 is refused.
    if (length < 126) return fail(kCloseProtocolError);
    at = 4;
  } else if (length == 127) {
    length = 0;
    for (std::size_t k = 2; k < 10; ++k) length = (length << 8) | header_[k];
    if (length <= 0xFFFF || (length >> 63) != 0) return fail(kCloseProtocolError);
    at = 10;
  }
  std::copy(header_.begin() + static_cast<std::ptrdiff_t>(at), header_.begin() + static_cast<std::ptrdiff_t>(at + 4),
            mask_.begin());

  const auto opcode = static_cast<Opcode>(op);
  if (is_control(opcode)) {
    if (!fin_ || length > 125) return fail(kCloseProtocolError);
    control_.clear();
  } else if (opcode == Opcode::continuation) {
    if (!in_message_) return fail(kCloseProtocolError);
  } else {
    if (in_message_) return fail(kCloseProtocolError);  // a new message inside a fragmented one
    in_message_ = true;
    message_binary_ = opcode == Opcode::binary;
    message_.clear();
  }
  // message_ already holds the earlier fragments, so the limit covers the whole message, and it is
  // checked before any of this payload is stored.
  if (!is_control(opcode) && message_.size() + length > max_message_) return fail(kCloseTooBig);

  opcode_ = opcode;
  remaining_ = length;
  offset_ = 0;
  in_payload_ = true;
  // An empty frame must finish here: next() reaches its payload step only while input remains, and
  // this header may have been the last of it.
  if (length == 0) {
    in_payload_ = false;
    header_size_ = 0;
    return frame_complete();
  }
  return std::nullopt;
}

std::optional<Event> FrameReader::frame_complete() {
  switch (opcode_) {
    case Opcode::ping:
      return Event{Event::Kind::ping, false, std::move(control_), 0};
    case Opcode::pong:
      return Event{Event::Kind::pong, false, std::move(control_), 0};
    case Opcode::close: {
      if (control_.size() == 1) return fail(kCloseProtocolError);
      std::uint16_t code = kCloseNoCode;
      if (control_.size() >= 2) {
        // Without the casts a negative char would be sign-extended and spoil the code; 0x03, 0xE8
        // gives 1000.
        code = static_cast<std::uint16_t>((static_cast<unsigned char>(control_[0]) << 8) |
                                          static_cast<unsigned char>(control_[1]));
        if (!valid_close_code(code)) return fail(kCloseProtocolError);
      }
      std::string reason = control_.size() > 2 ? control_.substr(2) : std::string();
      if (!valid_utf8(reason)) return fail(kCloseInvalidData);
      finished_ = true;
      return Event{Event::Kind::close, false, std::move(reason), code};
    }
    default:
      break;
  }
  if (!fin_) return std::nullopt;
  in_message_ = false;
  // UTF-8 is checked on the whole message, since a character may be split between two fragments.
  if (!message_binary_ && !valid_utf8(message_)) return fail(kCloseInvalidData);
  Event event{Event::Kind::message, message_binary_, std::move(message_), 0};
  // A moved-from string has unspecified content, so message_ is reset explicitly.
  message_ = std::string();
  return event;
}

Event FrameReader::fail(std::uint16_t code) {
  finished_ = true;
  message_ = std::string();
  return Event{Event::Kind::error, false, {}, code};
}

}  // namespace ombrix::hub::websocket
