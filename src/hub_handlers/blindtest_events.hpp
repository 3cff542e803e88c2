// The blind test's live events. Player side (any connection): the game
// state, the approved teams, the scores, a team proposal, a session check
// and the buzz. Organiser side (connections with the organiser's flag, the
// others change nothing and get no reply): registration, start, stop,
// resume, verdict, score reset, score display, teams and players, and the
// view of the buzzes that came after the winner.
//
// Each handler opens its own database session and commits before it sends
// notifications; replies go to the sender only, in the form the sender may
// see (the players' session ids for the organiser only, the game service
// says how). A player is tied to the device it registered from: a buzz or a
// session check for a player whose device is banned sends the connection
// away, whether or not it announced a device of its own. Bounds: each connection but the organiser's may send at most
// GUEST_BURST player-side events at once and GUEST_PER_SECOND per second
// after that (further ones are dropped without reply); team proposals also
// count against the sender's address (the service's quota, shared with the
// REST twin); the late buzzes go to the organiser at most once per
// LATE_BUZZ_INTERVAL.
#pragma once

#include "core/async.hpp"
#include "hub/emitter.hpp"

#include <functional>
#include <string>
#include <vector>

namespace ombrix::db {
class Engine;
}
namespace ombrix::services {
class BlindtestService;
}

namespace ombrix::hub {

class ClientRegistry;

struct BlindtestEvents {
  services::BlindtestService& game;
  db::Engine& engine;
  Emitter& emitter;
  // The organiser flag of each connection, and the organiser's connections.
  const ClientRegistry& clients;
  // Sends away a connection that speaks for a player registered from a
  // banned device (you_are_banned, then the connection is closed).
  std::function<Task<void>(std::string sid, std::string device_id)> expel_banned = nullptr;
};

inline constexpr double GUEST_BURST = 10;
inline constexpr double GUEST_PER_SECOND = 5;
inline constexpr double LATE_BUZZ_INTERVAL = 0.1;  // seconds

struct EventBinding {
  const char* name;
  std::function<Task<void>(const std::string& sid, const Json* payload)> handler;
};

// The blind-test events with their handlers, for the event table, and what
// the group forgets of a connection that has gone.
struct BlindtestHandlers {
  std::vector<EventBinding> events;
  std::function<void(const std::string& sid)> disconnected;
};
BlindtestHandlers blindtest_events(BlindtestEvents deps);

}  // namespace ombrix::hub
