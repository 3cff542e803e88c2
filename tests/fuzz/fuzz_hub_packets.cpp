// Fuzz target of the hub's packet readers: the input is read as the body of
// a polling POST (Engine.IO packets joined by the record separator, binary
// ones in Base64) and as one WebSocket text packet; every message is read
// as a Socket.IO packet. What decodes must encode to a text that decodes to
// the same packet.
#include "fuzz_target.hpp"

#include "hub/engineio_packet.hpp"
#include "hub/socketio_packet.hpp"

#include <string>

namespace {

namespace eio = ombrix::hub::engineio;
namespace sio = ombrix::hub::socketio;

void socketio_message(std::string_view text) {
  auto packet = sio::decode(text);
  if (!packet) return;
  const std::string again = sio::encode(*packet);
  auto decoded = sio::decode(again);
  if (!decoded || !(*decoded == *packet)) fuzz_fault("a Socket.IO packet does not survive its encoding");
}

void engineio_packet(const eio::Packet& p) {
  if (p.type == eio::PacketType::message && !p.binary) socketio_message(p.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto packets = eio::decode_payload(text)) {
    std::vector<std::string> encoded;
    for (const auto& p : *packets) {
      engineio_packet(p);
      if (!p.binary) encoded.push_back(eio::encode_packet(p.type, p.data));
    }
    if (encoded.size() == packets->size()) {
      std::vector<std::string_view> views(encoded.begin(), encoded.end());
      auto again = eio::decode_payload(eio::encode_payload(views));
      if (!again || *again != *packets) fuzz_fault("an Engine.IO payload does not survive its encoding");
    }
  }
  if (auto packet = eio::decode_packet(text)) engineio_packet(*packet);
  return 0;
}

const FuzzCorpus& fuzz_corpus() {
  static const FuzzCorpus corpus{
      .name = "hub_packets",
      .seeds =
          {
              "40\x1e" "42[\"join_room\",{\"room\":\"display\"}]\x1e" "2\x1e" "3probe\x1e" "6",
              "4212[\"guest_buzz\",{\"player_id\":\"p1\",\"t\":1.5e3}]\x1e" "bAQID/w==\x1e" "40/admin,{\"token\":\"x\"}",
              "451-[\"upload\",{\"_placeholder\":true,\"num\":0}]",
              "43/admin,7[null,true,-0.0,18446744073709551615,\"\\u00e9\\ud83d\\ude00\"]",
              "44{\"message\":\"Accès refusé\"}\x1e" "41\x1e" "1\x1e" "5",
          },
      .tokens = {"\x1e", "4", "40", "42", "43", "45", "1-", "/admin,", "[", "]", "{", "}", "\"", ",", ":", "null",
                 "\"connect\"", "\"disconnect\"", "123456789012345678", "1234567890123456789", "b", "=", "==", "\\u",
                 "\\ud800", "1e400", "-"},
      .special = "0123456-/,[]{}\":\x1e\\b=+",
      .max_size = 4096,
      .iterations = 100000,
  };
  return corpus;
}
