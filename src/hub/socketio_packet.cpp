/*
 * Translates between Socket.IO packet text and Packet values, and writes the server's own events
 * straight to text. decode reads strictly left to right (type digit, attachment count, namespace,
 * id, JSON data), each step moving one shared index, and returns nothing at the first part that
 * does not fit. Data is checked for depth before it is parsed and for shape afterwards. encode
 * writes the same parts in the same order, without the Engine.IO prefix, while the event encoders
 * produce the complete message, prefix included.
 */
#include "hub/socketio_packet.hpp"

#include <algorithm>
#include <array>

namespace ombrix::hub::socketio {

namespace {

// Event names a peer may not send: they are the server's own notifications.
constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

constexpr std::size_t kMaxDigits = 18;  // fits an unsigned 64-bit number

// The deepest nesting of arrays and objects a packet's data may have. The
// parser itself does not recurse, but copying, comparing and writing a
// value do, once per level: a guest's message of a million brackets would
// overflow the stack of whatever touched it.
constexpr std::size_t kMaxDepth = 32;

// Whether JSON text nests deeper than kMaxDepth, by its brackets outside
// strings (the text need not be valid: the parser judges that).
bool too_deep(std::string_view text) {
  // Thirty-two open brackets pass and the thirty-third returns true. Both bracket kinds share one
  // count, since mismatched pairs are left for the parser to refuse.
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string and expose brackets that
      // are only text.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The test for depth above zero on the closing side keeps a stray ] from wrapping the
      // unsigned count round to a huge value.
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at `i` and leaves `i` just after them. No digits, or 19 and more, give nullopt;
// the length is checked before the sum is built, so the multiplication cannot overflow.
std::optional<std::uint64_t> take_number(std::string_view text, std::size_t& i) {
  std::size_t start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i == start || i - start > kMaxDigits) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t k = start; k < i; ++k) n = n * 10 + static_cast<std::uint64_t>(text[k] - '0');
  return n;
}

// Checks the data's shape for each type, so that handlers can rely on it: an event is a non-empty
// array led by its name, an ack is an array that may be empty, and a disconnect carries nothing.
bool valid_data(PacketType type, const std::optional<Json>& data) {
  switch (type) {
    case PacketType::connect:
      return !data || data->is_object();
    case PacketType::disconnect:
      return !data;
    case PacketType::event:
    case PacketType::binary_event: {
      if (!data || !data->is_array() || data->empty()) return false;
      const Json& name = data->front();
      if (name.is_number()) return true;
      if (!name.is_string()) return false;
      const auto& s = name.get_ref<const std::string&>();
      return std::find(kReservedEvents.begin(), kReservedEvents.end(), s) == kReservedEvents.end();
    }
    case PacketType::ack:
    case PacketType::binary_ack:
      return data && data->is_array();
    case PacketType::connect_error:
      return data && (data->is_object() || data->is_string());
  }
  return false;
}

// Compact output with UTF-8 left as it is. Invalid UTF-8 becomes the replacement character; the
// default handler would throw in the middle of a send.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// For example, 51-/admin,12["x"] gives type 5, one attachment, namespace /admin, id 12 and the
// data ["x"].
std::optional<Packet> decode(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '6') return std::nullopt;
  Packet p;
  // The enumerators must keep the protocol's digits as their values, here and in encode.
  p.type = static_cast<PacketType>(text[0] - '0');
  std::size_t i = 1;

  if (p.type == PacketType::binary_event || p.type == PacketType::binary_ack) {
    auto n = take_number(text, i);
    if (!n || i >= text.size() || text[i] != '-') return std::nullopt;
    p.attachments = *n;
    ++i;
  }

  if (i < text.size() && text[i] == '/') {
    std::size_t comma = text.find(',', i);
    // Without a comma the rest of the text is the namespace, so 0/admin is a connect without data.
    if (comma == std::string_view::npos) {
      p.nsp = std::string(text.substr(i));
      i = text.size();
    } else {
      p.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }

  // Digits here can only be an id, since accepted data is an object, an array or a string and
  // never starts with one.
  if (i < text.size() && is_digit(text[i])) {
    auto id = take_number(text, i);
    if (!id) return std::nullopt;
    p.id = *id;
  }

  if (i < text.size()) {
    if (too_deep(text.substr(i))) return std::nullopt;
    // With exceptions off, bad JSON or text left after the value yields a discarded value instead
    // of a throw.
    Json data = Json::parse(text.substr(i), nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) return std::nullopt;
    p.data = std::move(data);
  }

  // Also runs when there was no data, which is how a bare 2, an event without a name, is refused.
  if (!valid_data(p.type, p.data)) return std::nullopt;
  return p;
}

std::string encode(const Packet& packet) {
  std::string out(1, static_cast<char>('0' + static_cast<int>(packet.type)));
  if (packet.type == PacketType::binary_event || packet.type == PacketType::binary_ack)
    out += std::to_string(packet.attachments) + "-";
  // The comma is written even when nothing follows; decode needs it to tell the namespace from an
  // id or data.
  if (packet.nsp != "/") out += packet.nsp + ",";
  if (packet.id) out += std::to_string(*packet.id);
  if (packet.data) out += dump(*packet.data);
  return out;
}

namespace {
// 4 is the Engine.IO message type and 2 the Socket.IO event type, so "display_tick" with {}
// becomes 42["display_tick",{}]. A null `argument` leaves out the comma as well.
std::string event_message(std::string_view event, const std::string_view* argument) {
  std::string name = dump(Json(event));
  std::string out;
  out.reserve(4 + name.size() + (argument ? argument->size() + 1 : 0) + 1);
  out += "42[";
  out += name;
  if (argument) {
    out += ',';
    out += *argument;
  }
  out += ']';
  return out;
}
}  // namespace

std::string encode_event_message(std::string_view event, const Json* arg) {
  if (!arg) return event_message(event, nullptr);
  std::string argument = dump(*arg);
  std::string_view view = argument;
  return event_message(event, &view);
}

// The argument is pasted in unchecked and must be one complete JSON value; empty text would leave
// a dangling comma.
std::string encode_event_message_json(std::string_view event, std::string_view arg_json) {
  return event_message(event, &arg_json);
}

}  // namespace ombrix::hub::socketio
