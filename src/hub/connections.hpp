// The hub's connection layer: who is connected (the registry
// connected_clients), which connections belong to the organiser (the admin
// flag, decided once at the handshake from the "session" cookie), device
// identifiers and their bans, room joins, and the organiser's live list of
// connected devices.
//
// These handlers know nothing of the protocol: they see a connection id
// (sid), its session record through the Socket.IO server, the event's
// payload, and send through the event catalogue (events.hpp).
#pragma once

#include "core/async.hpp"
#include "hub/emitter.hpp"

#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ombrix {
struct App;
struct Settings;
}  // namespace ombrix

namespace ombrix::hub {

struct Handshake;

// One live connection.
struct ClientRecord {
  std::string ip;         // peer address of the transport
  std::string device_id;  // normalised; empty while unknown
  double connected_at = 0.0;
  bool admin = false;
  std::string pseudo;     // "Admin", "Visiteur", or the label of a room joined
};

// connected_clients: the live connections, in order of connection.
class ClientRegistry {
 public:
  ClientRecord* find(const std::string& sid);
  void add(const std::string& sid, ClientRecord record);
  void remove(const std::string& sid);
  std::size_t size() const { return order_.size(); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [sid, record] : order_) f(sid, record);
  }

 private:
  std::list<std::pair<std::string, ClientRecord>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, ClientRecord>>::iterator> index_;
};

// Absent or empty: empty; otherwise trimmed of surrounding white space and
// lower-cased.
std::string normalize_id(const std::optional<std::string>& raw);

// Handshake readers: the admin flag from the "session" cookie, and the
// device_id cookie.
bool is_admin(const Handshake& handshake, const Settings& settings);
std::optional<std::string> get_device_id_from_environ(const Handshake& handshake);

// The admin flag kept in the connection's session record; false when absent.
bool get_session_admin_status(App& app, const std::string& sid);

// Sends admin_clients_list (the registry grouped by address, organiser
// connections left out) to every organiser connection.
void broadcast_clients_list(App& app);

// When `identifier` is banned: you_are_banned, a pause of 0.1 s so that it
// reaches the browser, then the server closes the connection.
Task<void> check_ban_and_kick(App& app, std::string sid, std::string identifier);

// ---- handlers (the event table registers them)

// Refuses a banned device (the returned message goes to the client).
Task<std::optional<std::string>> connect(App& app, const std::string& sid, const Handshake& handshake);
Task<void> disconnect(App& app, const std::string& sid);
Task<void> register_device(App& app, const std::string& sid, const Json* payload);
Task<void> join_room(App& app, const std::string& sid, const Json* payload);
Task<void> handle_get_clients(App& app, const std::string& sid, const Json* payload);
Task<void> handle_get_banned_macs(App& app, const std::string& sid, const Json* payload);
Task<void> handle_ban_mac(App& app, const std::string& sid, const Json* payload);
Task<void> handle_unban_mac(App& app, const std::string& sid, const Json* payload);

}  // namespace ombrix::hub
