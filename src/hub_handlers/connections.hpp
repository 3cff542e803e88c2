// The hub's connection handlers: who is connected (the registry
// connected_clients), which connections belong to the organiser (the admin
// flag, decided once at the handshake from the "session" cookie), device
// identifiers and their bans, room joins, and the organiser's live list of
// connected devices.
//
// These handlers know nothing of the protocol: they see a connection id
// (sid), its session record through the Socket.IO server, the event's
// payload, and send through the event catalogue (events.hpp). What they may
// reach is exactly their context, built at start-up.
#pragma once

#include "core/async.hpp"
#include "hub/client_registry.hpp"
#include "hub/emitter.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix {
struct Settings;
}

namespace ombrix::db {
class Engine;
}

namespace ombrix::services {
class DisplayTick;
}

namespace ombrix::hub {

class SocketIoServer;
struct Handshake;

struct ConnectionsContext {
  db::Engine& engine;               // the bans
  SocketIoServer& sio;              // session records, rooms, disconnects, and the events sent
  ClientRegistry& clients;          // connected_clients
  const Settings& settings;         // the admin cookie's key and lifetime
  services::DisplayTick* display;   // the display's forced tick; null without a slideshow
  Coalesced& client_list;           // sends the client list (make_client_list_sender)
};

// The organiser's client list goes out at most once per this interval: a
// change sends it at once when the last one went out longer ago, otherwise
// once at the end of the interval, with the registry as it stands then.
inline constexpr std::chrono::milliseconds kClientListInterval{250};

// What sends the client list for broadcast_clients_list, coalesced; started
// and stopped with the server's lifespan.
std::unique_ptr<Coalesced> make_client_list_sender(SocketIoServer& sio, ClientRegistry& clients);

// Absent or empty: empty; otherwise trimmed of surrounding white space and
// lower-cased.
std::string normalize_id(const std::optional<std::string>& raw);

// Handshake readers: the admin flag from the "session" cookie, and the
// device_id cookie.
bool is_admin(const Handshake& handshake, const Settings& settings);
std::optional<std::string> get_device_id_from_environ(const Handshake& handshake);

// The admin flag kept in the connection's session record; false when absent.
bool get_session_admin_status(SocketIoServer& sio, const std::string& sid);
inline bool get_session_admin_status(const ConnectionsContext& c, const std::string& sid) {
  return get_session_admin_status(c.sio, sid);
}

// Sends admin_clients_list (the registry grouped by address, organiser
// connections left out) to every organiser connection: now, or within
// kClientListInterval.
void broadcast_clients_list(const ConnectionsContext& c);

// When `identifier` is banned: you_are_banned, a pause of 0.1 s so that it
// reaches the browser, then the server closes the connection.
Task<void> check_ban_and_kick(ConnectionsContext c, std::string sid, std::string identifier);

// ---- handlers (the event table registers them)

// Refuses a banned device (the returned message goes to the client).
Task<std::optional<std::string>> connect(ConnectionsContext c, const std::string& sid, const Handshake& handshake);
Task<void> disconnect(ConnectionsContext c, const std::string& sid);
Task<void> register_device(ConnectionsContext c, const std::string& sid, const Json* payload);
Task<void> join_room(ConnectionsContext c, const std::string& sid, const Json* payload);
Task<void> handle_get_clients(ConnectionsContext c, const std::string& sid, const Json* payload);
Task<void> handle_get_banned_macs(ConnectionsContext c, const std::string& sid, const Json* payload);
Task<void> handle_ban_mac(ConnectionsContext c, const std::string& sid, const Json* payload);
Task<void> handle_unban_mac(ConnectionsContext c, const std::string& sid, const Json* payload);

}  // namespace ombrix::hub
