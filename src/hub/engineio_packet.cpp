/*
 * Translates between packet values and their wire text, in both directions. decode_payload() cuts
 * a polling body at its separators and passes every piece that is not Base64 on to
 * decode_packet(), so a text packet meets the same check of its type digit in a body as on its
 * own. One bad piece refuses the whole body. encode_payload() only joins text that was encoded
 * before.
 */
#include "hub/engineio_packet.hpp"

#include "core/encoding.hpp"

#include <nlohmann/json.hpp>

namespace ombrix::hub::engineio {

namespace {
bool known_type(char c) { return c >= '0' && c <= '6'; }
}  // namespace

std::optional<Packet> decode_packet(std::string_view text) {
  if (text.empty() || !known_type(text.front())) return std::nullopt;
  return Packet{static_cast<PacketType>(text.front()), std::string(text.substr(1)), false};
}

std::optional<std::vector<Packet>> decode_payload(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::vector<Packet> packets;
  for (;;) {
    std::size_t sep = body.find(kRecordSeparator);
    std::string_view piece = body.substr(0, sep);
    // Tested before decode_packet(), which would refuse "b" as an unknown type. "bAQI=" becomes a
    // message holding the two bytes 01 02.
    if (!piece.empty() && piece.front() == 'b') {
      auto bytes = base64_decode_strict(piece.substr(1));
      if (!bytes) return std::nullopt;
      packets.push_back(Packet{PacketType::message, std::move(*bytes), true});
    } else {
      auto packet = decode_packet(piece);
      if (!packet) return std::nullopt;
      packets.push_back(std::move(*packet));
    }
    if (sep == std::string_view::npos) break;
    body.remove_prefix(sep + 1);
  }
  return packets;
}

std::string encode_packet(PacketType type, std::string_view data) {
  std::string out;
  out.reserve(1 + data.size());
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

std::string encode_payload(const std::vector<std::string_view>& packets) {
  std::size_t size = 0;
  for (auto p : packets) size += p.size() + 1;
  std::string out;
  out.reserve(size);
  for (auto p : packets) {
    // The separator goes between packets, not after the last: "4a" and "2" become "4a", 0x1e, "2".
    // This relies on each encoded packet holding at least its type digit.
    if (!out.empty()) out.push_back(kRecordSeparator);
    out.append(p);
  }
  return out;
}

std::string encode_open(const OpenData& open) {
  // The ordered variant writes the keys in the order they are set here.
  nlohmann::ordered_json j;
  j["sid"] = open.sid;
  j["upgrades"] = open.upgrade_to_websocket ? nlohmann::ordered_json::array({"websocket"})
                                            : nlohmann::ordered_json::array();
  j["pingInterval"] = open.ping_interval_ms;
  j["pingTimeout"] = open.ping_timeout_ms;
  j["maxPayload"] = open.max_payload;
  return encode_packet(PacketType::open, j.dump());
}

}  // namespace ombrix::hub::engineio
