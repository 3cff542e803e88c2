// Socket.IO packets, protocol version 5, as they travel inside Engine.IO
// messages:
//     <type>[<attachments>-][<namespace>,][<ack id>][<JSON data>]
// e.g. "0" (connect to "/"), "2[\"join_room\",{\"room\":\"display\"}]",
// "212[\"x\"]" (an event asking for acknowledgement 12), "0/admin,"
// (connect to "/admin"), "4{\"message\":\"...\"}" (connection refused).
// Pure codec: no I/O.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::hub::socketio {

using Json = nlohmann::ordered_json;

enum class PacketType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct Packet {
  PacketType type = PacketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;  // acknowledgement id
  std::optional<Json> data;         // absent when the packet carries none
  std::uint64_t attachments = 0;    // binary packets only

  friend bool operator==(const Packet&, const Packet&) = default;
};

// Nothing when the text is not a valid packet: unknown type, malformed
// attachment count or id, data that is not JSON or nests arrays and objects
// more than 32 levels deep, or data of the wrong shape
// for the type (CONNECT: an object; DISCONNECT: none; EVENT: an array whose
// first element is a number or a name that is not reserved; ACK: an array;
// CONNECT_ERROR: an object or a text).
std::optional<Packet> decode(std::string_view text);

std::string encode(const Packet& packet);

// An event to the default namespace with no or one argument, as the text of
// the Engine.IO message that carries it ("42[\"name\",arg]").
std::string encode_event_message(std::string_view event, const Json* arg);
// The same with its one argument already written as JSON text.
std::string encode_event_message_json(std::string_view event, std::string_view arg_json);

}  // namespace ombrix::hub::socketio
