// The inbound events of the live hub, read top to bottom: each name and the
// handler that serves it. Handlers are plain functions of (their group's
// context, sender's sid, payload); the payload is the event's first argument,
// null when it has none.
#include "hub_handlers/event_table.hpp"

#include "hub/socketio_server.hpp"

namespace ombrix::hub {

namespace {

template <class Context>
struct EventEntry {
  const char* name;
  Task<void> (*handler)(Context context, const std::string& sid, const Json* payload);
};

constexpr EventEntry<ConnectionsContext> kConnectionEvents[] = {
    // connections, devices, rooms and bans
    {"register_device", register_device},      {"join_room", join_room},
    {"admin_get_clients", handle_get_clients}, {"admin_get_banned_macs", handle_get_banned_macs},
    {"admin_ban_mac", handle_ban_mac},         {"admin_unban_mac", handle_unban_mac},
};

constexpr EventEntry<AdminControlsContext> kAdminControlEvents[] = {
    // the organiser's live controls: posts, playlist, slideshow, banned words
    {"admin_action", handle_admin_action},
    {"admin_edit", handle_admin_edit},
    {"admin_broadcast", handle_admin_broadcast},
    {"admin_clear", handle_admin_clear},
    {"admin_approve_all", handle_admin_approve_all},
    {"admin_settings", handle_admin_settings},
    {"admin_video_control", handle_admin_video_control},
    {"admin_reorder", handle_admin_reorder},
    {"admin_manual_control", handle_admin_manual_control},
    {"admin_add_banned_word", handle_add_banned_word},
    {"admin_remove_banned_word", handle_remove_banned_word},
    {"admin_update_setting", handle_admin_update_setting},
};

constexpr EventEntry<ReactionsContext> kReactionEvents[] = {
    // the guests' hearts on the posts the display shows
    {"post_reaction", post_reaction},
};

template <class Context, std::size_t N>
void install(SocketIoServer& sio, const Context& context, const EventEntry<Context> (&table)[N]) {
  for (const auto& e : table)
    sio.on(e.name,
           [context, f = e.handler](const std::string& sid, const Json* payload) { return f(context, sid, payload); });
}

}  // namespace

void install_event_table(SocketIoServer& sio, const HandlerContexts& contexts) {
  const ConnectionsContext& connections = contexts.connections;
  // the blind test: its events and their handlers are listed in their own group
  BlindtestEvents blindtest_deps = contexts.blindtest;
  blindtest_deps.expel_banned = [connections](std::string sid, std::string device_id) {
    return check_ban_and_kick(connections, std::move(sid), std::move(device_id));
  };
  BlindtestHandlers blindtest = blindtest_events(blindtest_deps);
  sio.on_connect([connections](const std::string& sid, const Handshake& handshake) {
    return connect(connections, sid, handshake);
  });
  sio.on_disconnect([connections, left = blindtest.disconnected](const std::string& sid) {
    left(sid);
    return disconnect(connections, sid);
  });
  install(sio, contexts.connections, kConnectionEvents);
  install(sio, contexts.admin_controls, kAdminControlEvents);
  install(sio, contexts.reactions, kReactionEvents);
  for (auto& e : blindtest.events) sio.on(e.name, std::move(e.handler));
}

}  // namespace ombrix::hub
