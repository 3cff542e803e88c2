// Engine.IO packets, protocol version 4: the transport layer under
// Socket.IO. A packet is a type digit followed by its data. Over HTTP
// long-polling several packets travel in one body, separated by the record
// separator (0x1e), and a binary message travels there as "b" followed by its
// Base64 text; over WebSocket each frame is one packet and binary messages are
// binary frames. Pure codec: no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::hub::engineio {

enum class PacketType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

inline constexpr char kRecordSeparator = '\x1e';

struct Packet {
  PacketType type = PacketType::message;
  std::string data;
  bool binary = false;  // a binary message: data holds the raw bytes

  friend bool operator==(const Packet&, const Packet&) = default;
};

// One text packet, as a WebSocket text frame carries it. Nothing when the text
// is empty or its type is unknown.
std::optional<Packet> decode_packet(std::string_view text);

// The body of a polling POST. Nothing when the body is empty or any of its
// pieces is not a packet (an empty piece, an unknown type, bad Base64).
std::optional<std::vector<Packet>> decode_payload(std::string_view body);

// A text packet: the type digit followed by the data.
std::string encode_packet(PacketType type, std::string_view data = {});

// Encoded text packets joined into the body of a polling response.
std::string encode_payload(const std::vector<std::string_view>& packets);

// The data of the OPEN packet that starts a session.
struct OpenData {
  std::string sid;
  bool upgrade_to_websocket = false;  // "upgrades": ["websocket"] or []
  std::int64_t ping_interval_ms = 25000;
  std::int64_t ping_timeout_ms = 20000;
  std::int64_t max_payload = 1000000;
};
std::string encode_open(const OpenData& open);

}  // namespace ombrix::hub::engineio
