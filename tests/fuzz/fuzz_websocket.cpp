// Fuzz target of the WebSocket frame reader: a client's bytes, read whole or
// in any pieces, must give the same events, never a message over the bound
// nor a text message that is not UTF-8, and nothing after a close or an
// error.
#include "fuzz_target.hpp"

#include "hub/websocket_frame.hpp"

#include <string>

namespace {

using ombrix::hub::websocket::Event;
using ombrix::hub::websocket::FrameReader;

// Reads one input twice, each time through a new FrameReader, and faults if the two lists of
// events differ. The entry point takes the message bound and the piece size from the first two
// bytes, then read_all feeds the rest whole and again in pieces, checking each event and writing
// it into a text. Comparing the two texts compares the events. The seeds are built with masked()
// behind those same two leading bytes.
std::string read_all(std::string_view in, std::size_t max_message, std::size_t step) {
  FrameReader reader(max_message);
  std::string out;
  while (!in.empty() && !reader.finished()) {
    std::string_view piece = in.substr(0, step);
    in.remove_prefix(piece.size());
    // next() shortens the piece as it reads, and one piece may hold several frames, so it is
    // called until the piece is used up.
    while (!piece.empty()) {
      const std::size_t before = piece.size();
      auto event = reader.next(piece);
      if (!event) {
        // No event and no byte taken would repeat the same call forever, so it counts as a fault.
        if (!piece.empty() && piece.size() == before) fuzz_fault("the frame reader took nothing");
        continue;
      }
      if (event->kind == Event::Kind::message) {
        if (event->data.size() > max_message) fuzz_fault("a message over the bound");
        if (!event->binary && !ombrix::hub::websocket::valid_utf8(event->data)) fuzz_fault("a text message not UTF-8");
      }
      out += std::to_string(static_cast<int>(event->kind)) + (event->binary ? "b" : "t") + std::to_string(event->code) +
             ":" + event->data + "|";
      if (event->kind == Event::Kind::close || event->kind == Event::Kind::error) {
        if (!reader.finished()) fuzz_fault("the reader goes on after a close or an error");
        // This leaves only the inner loop; the outer one then stops on finished(), and the rest of
        // the input is not read.
        break;
      }
    }
  }
  return out;
}

// A client's frame: masked with a fixed key.
std::string masked(unsigned char first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    // The high bit marks a masked frame, the low seven hold the length. 126 and 127 announce a
    // length of two or eight bytes, high byte first: 300 gives FE 01 2C.
    f += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  f.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i & 3]);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the bound, the second the pieces; the rest is read.
  const std::size_t max_message = std::size_t{1} << (data[0] % 17);
  const std::size_t step = 1 + data[1] % 32;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  // With two bytes of data the first step is 0, which is harmless only because read_all does not
  // enter its loop on an empty input.
  if (read_all(in, max_message, in.size()) != read_all(in, max_message, step))
    fuzz_fault("the pieces changed what the frame reader read");
  return 0;
}

const FuzzCorpus& fuzz_corpus() {
  // 0x10 is 16, so the bound is 65536; 0x03 gives pieces of 4 bytes.
  const std::string prefix("\x10\x03", 2);
  static const FuzzCorpus corpus{
      .name = "websocket",
      .seeds =
          {
              prefix + masked(0x81, "2probe") + masked(0x89, "hi") + masked(0x01, "42[\"a\",") +
                  masked(0x8A, "") + masked(0x80, "{\"é\":1}]") + masked(0x88, std::string("\x03\xe8" "bye", 5)),
              prefix + masked(0x82, std::string(300, 'x')) + masked(0x02, "ab") + masked(0x00, "cd") +
                  masked(0x80, "") + masked(0x81, "\xc3\xa9") + masked(0x88, ""),
              std::string("\x05\x01", 2) + masked(0x81, std::string(70000, 'y')),
              prefix + masked(0x81, "\xed\xa0\x80") + masked(0x88, std::string("\x03\xe8", 2)),
          },
      .tokens = {std::string("\x81\x80\0\0\0\0", 6), std::string("\x88\x82\0\0\0\0\x03\xe8", 8),
                 std::string("\x89\x80\0\0\0\0", 6), std::string("\x01\x81\0\0\0\0a", 7),
                 std::string("\x80\x81\0\0\0\0b", 7), std::string("\x81\xfe\x00\x7e", 4),
                 std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x00", 10),
                 std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10)},
      .special = std::string("\x00\x01\x02\x08\x09\x0a\x80\x81\x82\x88\x89\x8a\x7e\x7f\xfe\xff", 16),
      .max_size = 80000,
      .iterations = 50000,
  };
  return corpus;
}
