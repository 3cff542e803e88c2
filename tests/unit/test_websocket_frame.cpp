/*
 * Checks the WebSocket framing in both directions: client bytes built here go through a
 * FrameReader, and the server's own frames are compared with fixed bytes. client_frame and
 * close_payload make the input, read_all feeds it to a fresh reader in pieces of a chosen size,
 * and describe flattens the events into one string that a table row can hold. The tables run each
 * input whole and byte by byte, so a result that depends on where a read happens to end shows up
 * as a mismatch.
 */
#include "hub/websocket_frame.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace ombrix::hub::websocket;

namespace {

// A frame as a client sends it: masked with a fixed key.
std::string client_frame(unsigned op, std::string_view payload, bool fin = true, bool masked = true,
                         unsigned char rsv = 0) {
  std::string f;
  // FIN is the top bit and the opcode the low four; rsv comes already in position, so 0x40 sets
  // the first reserved bit. A whole text frame starts with 0x80 | 1 = 0x81.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | rsv | op));
  const unsigned char m = masked ? 0x80 : 0;
  // The shortest length form is chosen, as the protocol demands: up to 125 sits in the second byte
  // itself, 126 announces two more bytes and 127 eight, high byte first. A masked payload of 200
  // bytes gives 0xFE 0x00 0xC8.
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  // The key index restarts at 0 with each frame, so fragments of one message are masked
  // independently.
  for (std::size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// The code goes high byte first: 1000 is 0x03E8, sent as 0x03 0xE8. A close frame without any code
// needs an empty payload instead of this helper.
std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return p + std::string(reason);
}

// Every event the bytes give, fed in pieces of `step` bytes.
std::vector<Event> read_all(std::string_view bytes, std::size_t step = 1 << 20, std::size_t max = 1000) {
  // The default limit of 1000 is what the oversize cases rely on: raising it would let their 1001
  // and 600 + 600 bytes through.
  FrameReader reader(max);
  std::vector<Event> events;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    // One piece can complete several frames, so the same view is offered until no event comes.
    // Each piece is handed over once, which leaves the reader to remember an unfinished frame.
    std::string_view piece = bytes.substr(at, step);
    while (auto e = reader.next(piece)) events.push_back(std::move(*e));
  }
  return events;
}

std::string describe(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) {
    // Indexed by the numeric value of e.kind, so this list must follow the enumerator order; a new
    // kind needs an entry here too.
    static const char* kinds[] = {"message", "ping", "pong", "close", "error"};
    out += std::string(kinds[static_cast<int>(e.kind)]) + (e.binary ? "[bin]" : "") + "(" + e.data + ")";
    // A zero code is left out, and each event ends in a space, hence the trailing space in the
    // expected strings.
    if (e.code) out += "#" + std::to_string(e.code);
    out += " ";
  }
  return out;
}

}  // namespace

TEST(WebSocketFrame, ReassemblesWhatClientsSend) {
  const std::string big(70000, 'x');
  // A ping between two fragments is reported before the message it interrupts. An empty close
  // payload is reported as 1005, a code that may not itself appear in a frame.
  const std::pair<std::string, std::string> cases[] = {
      {client_frame(1, "42[\"a\"]"), "message(42[\"a\"]) "},
      {client_frame(1, ""), "message() "},
      {client_frame(2, "\x01\x02"), "message[bin](\x01\x02) "},
      {client_frame(1, "hé") + client_frame(1, "3"), "message(hé) message(3) "},
      {client_frame(1, "hel", false) + client_frame(9, "p") + client_frame(0, "lo"), "ping(p) message(hello) "},
      {client_frame(1, "a", false) + client_frame(0, "", false) + client_frame(0, "b"), "message(ab) "},
      {client_frame(10, "x"), "pong(x) "},
      {client_frame(1, std::string(200, 'y')), "message(" + std::string(200, 'y') + ") "},
      {client_frame(8, close_payload(1000, "bye")), "close(bye)#1000 "},
      {client_frame(8, ""), "close()#1005 "},
      {client_frame(8, close_payload(1001)) + client_frame(1, "after"), "close()#1001 "},  // nothing after a close
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(describe(read_all(bytes)), expected);
    EXPECT_EQ(describe(read_all(bytes, 1)), expected) << "byte by byte";
    EXPECT_EQ(describe(read_all(bytes, 3)), expected) << "three at a time";
  }
  // The limit is raised to 100000 because the default would refuse 70000 bytes. at(0) throws if no
  // event came, which fails the test cleanly.
  EXPECT_EQ(read_all(client_frame(1, big), 4096, 100000).at(0).data, big);  // 64-bit length
}

TEST(WebSocketFrame, RefusesWhatBreaksTheProtocol) {
  // Rewrites a 3-byte frame to carry its length in the two-byte form: 0x83 becomes 0xFE, and 0x00
  // 0x03 goes in before the masking key. The braces build the string from two characters, since a
  // literal would stop at the zero.
  std::string non_minimal = client_frame(1, "abc");
  non_minimal[1] = static_cast<char>(0x80 | 126);
  non_minimal.insert(2, std::string{'\0', '\3'});
  const std::pair<std::string, std::string> cases[] = {
      {client_frame(1, "a", true, false), "error()#1002 "},                       // not masked
      {client_frame(1, "a", true, true, 0x40), "error()#1002 "},                  // compressed, not agreed
      {client_frame(3, "a"), "error()#1002 "},                                     // unknown opcode
      {client_frame(9, "a", false), "error()#1002 "},                              // fragmented control frame
      {client_frame(9, std::string(126, 'a')), "error()#1002 "},                   // control frame too long
      {client_frame(0, "a"), "error()#1002 "},                                     // continuation of nothing
      {client_frame(1, "a", false) + client_frame(1, "b"), "error()#1002 "},       // a message inside a message
      {non_minimal, "error()#1002 "},
      {client_frame(1, std::string(1001, 'a')), "error()#1009 "},                  // over the largest message
      {client_frame(1, std::string(600, 'a'), false) + client_frame(0, std::string(600, 'a')), "error()#1009 "},
      {client_frame(1, "\xff"), "error()#1007 "},                                  // text that is not UTF-8
      {client_frame(1, "\xe2\x82", false) + client_frame(0, "\xac"), "message(€) "},  // UTF-8 across fragments
      {client_frame(8, "\x03"), "error()#1002 "},                                  // close with half a code
      {client_frame(8, close_payload(1005)), "error()#1002 "},                     // a code never sent
      {client_frame(8, close_payload(999)), "error()#1002 "},
      {client_frame(8, close_payload(4000, "\xff")), "error()#1007 "},
      {client_frame(3, "a") + client_frame(1, "b"), "error()#1002 "},              // nothing after an error
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(describe(read_all(bytes)), expected) << testing::PrintToString(bytes);
    EXPECT_EQ(describe(read_all(bytes, 1)), expected) << testing::PrintToString(bytes) << " byte by byte";
  }
  EXPECT_EQ(describe(read_all(client_frame(2, "\xff"))), "message[bin](\xff) ");  // binary is not checked
}

TEST(WebSocketFrame, EncodesServerFramesAndTheHandshakeKey) {
  // Sizes on both sides of each change of length form. Headers with zero bytes need an explicit
  // length to survive as strings, and the mask bit stays clear because servers do not mask.
  const std::pair<std::size_t, std::string> headers[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& [size, header] : headers) EXPECT_EQ(frame_header(Opcode::text, size), header) << size;
  EXPECT_EQ(encode_frame(Opcode::pong, "p"), "\x8a\x01p");
  // 1009 is 0x03F1, after 0x88 (FIN and opcode 8) and a length of 2.
  EXPECT_EQ(encode_close(1009), "\x88\x02\x03\xf1");
  // the example of RFC 6455, section 1.3
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrame, ValidatesUtf8) {
  for (const char* good : {"", "abc", "é", "€", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) EXPECT_TRUE(valid_utf8(good)) << good;
  // In order: two overlong forms of "/", the surrogate U+D800, U+110000 just past the last code
  // point, a cut-off "€", a lone continuation byte and a byte UTF-8 never uses.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"})
    EXPECT_FALSE(valid_utf8(bad)) << testing::PrintToString(std::string(bad));
}
