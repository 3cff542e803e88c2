// What the system's areas need from the live hub to send events: encode once,
// queue on each recipient, never suspend the sender. The Socket.IO server
// implements it; the event catalogue (events.hpp) is its only caller.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::hub {

using Json = nlohmann::ordered_json;

class Emitter {
 public:
  virtual ~Emitter() = default;

  // `payload` null: the event is sent without an argument.
  virtual void emit_all(std::string_view event, const Json* payload) = 0;
  virtual void emit_to(const std::string& sid, std::string_view event, const Json* payload) = 0;
  virtual void emit_to_many(const std::vector<std::string>& sids, std::string_view event, const Json* payload) = 0;
  // For an event whose payload is a whole state, of which a recipient needs
  // only the latest: a copy still waiting to be sent to a recipient is
  // replaced by this one rather than followed by it. The payload comes as
  // JSON text, kept encoded by the caller.
  virtual void emit_latest_to_many(const std::vector<std::string>& sids, std::string_view event,
                                   std::string_view payload_json) {
    Json payload = Json::parse(payload_json);
    emit_to_many(sids, event, &payload);
  }
  // Everyone but the connections of `except` (which may have been sent
  // another form of the same event).
  virtual void emit_all_except(const std::vector<std::string>& except, std::string_view event,
                               const Json* payload) = 0;
  // The connections in any of `rooms` (each once), for a whole state that
  // only some pages draw: a copy still waiting for a recipient is replaced.
  virtual void emit_latest_to_rooms(const std::vector<std::string_view>& rooms, std::string_view event,
                                    const Json* payload) = 0;
};

// An emitter that sends nothing (a server started without its hub).
class NullEmitter final : public Emitter {
 public:
  void emit_all(std::string_view, const Json*) override {}
  void emit_to(const std::string&, std::string_view, const Json*) override {}
  void emit_to_many(const std::vector<std::string>&, std::string_view, const Json*) override {}
  void emit_all_except(const std::vector<std::string>&, std::string_view, const Json*) override {}
  void emit_latest_to_rooms(const std::vector<std::string_view>&, std::string_view, const Json*) override {}
};

}  // namespace ombrix::hub
