// An emitter for unit tests of the services: keeps what was sent, in order.
#pragma once

#include "hub/emitter.hpp"

#include <optional>
#include <string>
#include <vector>

// Keeps each call made through the Emitter interface instead of sending it. Every emit method
// turns its recipients into one target text and hands it to add, the only place that appends to
// `events`. Tests read the list directly or through named(), and clear() empties it between two
// steps.
struct RecordedEvent {
  std::string target;  // "all", or the connection ids
  std::string name;
  // Empty when the event was sent with a null pointer, which differs from a payload that is JSON
  // null.
  std::optional<ombrix::hub::Json> payload;
};

class RecordingEmitter final : public ombrix::hub::Emitter {
 public:
  std::vector<RecordedEvent> events;

  void emit_all(std::string_view event, const ombrix::hub::Json* payload) override { add("all", event, payload); }
  void emit_to(const std::string& sid, std::string_view event, const ombrix::hub::Json* payload) override {
    add(sid, event, payload);
  }
  void emit_to_many(const std::vector<std::string>& sids, std::string_view event,
                    const ombrix::hub::Json* payload) override {
    add(joined(sids), event, payload);
  }
  // target "all-except:" and the connection ids left out
  void emit_all_except(const std::vector<std::string>& except, std::string_view event,
                       const ombrix::hub::Json* payload) override {
    // Leaving nobody out is recorded just like emit_all.
    add(except.empty() ? "all" : "all-except:" + joined(except), event, payload);
  }
  // target "rooms:" and the room names
  void emit_latest_to_rooms(const std::vector<std::string_view>& rooms, std::string_view event,
                            const ombrix::hub::Json* payload) override {
    std::string t = "rooms:";
    // Rooms a and b give "rooms:a,b"; no rooms give "rooms:".
    for (std::size_t i = 0; i < rooms.size(); ++i) t += (i ? "," : "") + std::string(rooms[i]);
    add(std::move(t), event, payload);
  }

  // Returns copies in sending order, which stay valid after clear().
  std::vector<RecordedEvent> named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() { events.clear(); }

 private:
  static std::string joined(const std::vector<std::string>& sids) {
    std::string t;
    for (const auto& s : sids) t += (t.empty() ? "" : ",") + s;
    return t;
  }
  void add(std::string target, std::string_view name, const ombrix::hub::Json* payload) {
    // The name and payload are copied, so the caller's need only last for the call.
    events.push_back({std::move(target), std::string(name),
                      payload ? std::optional<ombrix::hub::Json>(*payload) : std::nullopt});
  }
};
