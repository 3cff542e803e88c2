// The inbound events of the live hub, read top to bottom: each name and the
// handler that serves it. Handlers are plain functions of (app, sender's sid,
// payload); the payload is the event's first argument, null when it has none.
#include "hub/event_table.hpp"

#include "hub/connections.hpp"
#include "hub/socketio_server.hpp"
#include "main/app.hpp"

namespace ombrix::hub {

namespace {

using EventFunction = Task<void> (*)(App& app, const std::string& sid, const Json* payload);

struct EventEntry {
  const char* name;
  EventFunction handler;
};

constexpr EventEntry kEvents[] = {
    // connections, devices, rooms and bans
    {"register_device", register_device},
    {"join_room", join_room},
    {"admin_get_clients", handle_get_clients},
    {"admin_get_banned_macs", handle_get_banned_macs},
    {"admin_ban_mac", handle_ban_mac},
    {"admin_unban_mac", handle_unban_mac},
};

}  // namespace

void install_event_table(App& app) {
  SocketIoServer& sio = *app.sio;
  sio.on_connect([&app](const std::string& sid, const Handshake& handshake) { return connect(app, sid, handshake); });
  sio.on_disconnect([&app](const std::string& sid) { return disconnect(app, sid); });
  for (const auto& e : kEvents)
    sio.on(e.name, [&app, f = e.handler](const std::string& sid, const Json* payload) { return f(app, sid, payload); });
}

}  // namespace ombrix::hub
