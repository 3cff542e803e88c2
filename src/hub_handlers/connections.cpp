/*
 * Keeps track of who is connected, decides at the handshake whether a connection is the
 * organiser's, and enforces device bans. A handshake passes the ban check, then its admin flag
 * goes into the session record, which the organiser-only handlers consult later, and into the
 * registry, which selects who receives the client list. Device identifiers are trimmed and
 * lower-cased on the way in, so bans and registry records can be compared by plain equality.
 * Changes to the registry end in a request to the shared coalesced sender, which reads the
 * registry only when it sends. Database sessions sit in their own blocks and are closed before
 * events go out or a coroutine waits.
 */
#include "hub_handlers/connections.hpp"

#include "core/config.hpp"
#include "core/logging.hpp"
#include "core/security.hpp"
#include "core/text.hpp"
#include "db/models.hpp"
#include "http/types.hpp"
#include "hub/engineio_server.hpp"
#include "hub/events.hpp"
#include "hub/socketio_server.hpp"
#include "services/display_clock.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace ombrix::hub {

namespace {

constexpr const char* kRefused = "Connection rejected by server";
constexpr const char* kVisitor = ClientRegistry::kVisitorLabel;

// A text member of an object payload; nothing when the payload is not an
// object or the member is missing or not a text.
std::optional<std::string> text_member(const Json* payload, const char* name) {
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find(name);
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_object(const Json* payload) { return payload && payload->is_object(); }

void send_banned_list(const ConnectionsContext& c, const std::string& sid) {
  Json macs = Json::array();
  {
    auto session = c.engine.session();
    // Only the identifiers go into the list; the time stored with each ban stays behind.
    for (const auto& ban : db::banned_macs::all(session)) macs.push_back(ban.mac);
  }
  events::admin_banned_macs_list(c.sio, sid, macs);
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string normalize_id(const std::optional<std::string>& raw) {
  // Text made only of white space also ends up empty after the trim, so callers need a single
  // empty() test for "no identifier". For example " AB:CD " becomes "ab:cd".
  if (!raw || raw->empty()) return {};
  return ascii_lower(std::string(trim_ascii(*raw)));
}

bool is_admin(const Handshake& handshake, const Settings& settings) {
  auto header = handshake.header("cookie");
  if (!header) return false;
  auto cookies = http::parse_cookie_header(*header, http::CookieValues::as_sent);
  auto it = cookies.find(security::SESSION_COOKIE_NAME);
  // A missing or empty cookie ends here, before any token check.
  if (it == cookies.end() || it->second.empty()) return false;
  auto payload = security::verify_token(it->second, settings.SECRET_KEY, settings.SESSION_MAX_AGE_SECONDS,
                                        db::now_seconds());
  return security::is_admin_payload(payload);
}

std::optional<std::string> get_device_id_from_environ(const Handshake& handshake) {
  auto header = handshake.header("cookie");
  if (!header) return std::nullopt;
  auto cookies = http::parse_cookie_header(*header);
  auto it = cookies.find("device_id");
  if (it == cookies.end()) return std::nullopt;
  // A cookie present without a value gives an empty string rather than nullopt; normalize_id turns
  // both into empty.
  return it->second;
}

bool get_session_admin_status(SocketIoServer& sio, const std::string& sid) {
  const Json* session = sio.session(sid);
  if (!session || !session->is_object()) return false;
  auto it = session->find("admin");
  // Only a JSON boolean true counts: a missing record, a missing member or a value of another type
  // all mean "not the organiser".
  return it != session->end() && it->is_boolean() && it->get<bool>();
}

void broadcast_clients_list(const ConnectionsContext& c) { c.client_list.request(); }

namespace {

// One build of the list serves every organiser connection (encoded once);
// the registry keeps it grouped and encoded as it changes.
void send_clients_list(SocketIoServer& sio, ClientRegistry& clients) {
  std::vector<std::string> admins = clients.admin_sids();
  if (admins.empty()) return;  // nobody would receive it
  events::admin_clients_list(sio, admins, clients.clients_list_json());
}

}  // namespace

std::unique_ptr<Coalesced> make_client_list_sender(SocketIoServer& sio, ClientRegistry& clients) {
  // The callback holds references, so the server and the registry must outlive the returned
  // sender.
  return std::make_unique<Coalesced>(kClientListInterval, [&sio, &clients] { send_clients_list(sio, clients); });
}

// The context and both strings are taken by value because the coroutine suspends before it
// disconnects: the caller's own strings may be gone by then.
Task<void> check_ban_and_kick(ConnectionsContext c, std::string sid, std::string identifier) {
  std::string id = normalize_id(identifier);
  if (id.empty()) co_return;
  bool banned = false;
  {
    auto session = c.engine.session();
    banned = db::banned_macs::contains(session, id);
  }
  if (!banned) co_return;
  log_info("⛔ KICK: Bannissement actif pour " + id + " (SID: " + sid + ")");
  events::you_are_banned(c.sio, sid);
  co_await sleep_for(std::chrono::milliseconds(100));
  c.sio.disconnect(sid);
}

// ---------------------------------------------------------------- handlers

Task<std::optional<std::string>> connect(ConnectionsContext c, const std::string& sid, const Handshake& handshake) {
  std::string ip = handshake.peer_ip.empty() ? "127.0.0.1" : handshake.peer_ip;
  std::string device_id = normalize_id(get_device_id_from_environ(handshake));
  // A visitor without a device cookie is let in; its identifier can still arrive later through
  // register_device, which checks the ban then.
  if (!device_id.empty()) {
    bool banned = false;
    try {
      auto session = c.engine.session();
      banned = db::banned_macs::contains(session, device_id);
    } catch (const std::exception&) {
      // as on HTTP: a ban that cannot be read does not refuse the device
    }
    // Nothing has been recorded yet at this point, so a refused device leaves no registry entry,
    // no room and no list update behind.
    if (banned) {
      log_info("🚫 CONNEXION REJETÉE : Device Ban " + device_id + " (IP: " + ip + ")");
      co_return std::string(kRefused);
    }
  }
  const bool admin = is_admin(handshake, c.settings);
  // get_session_admin_status reads this member, so a connection without a session record is
  // treated as an ordinary one by the organiser-only handlers.
  if (Json* session = c.sio.session(sid)) (*session)["admin"] = admin;
  if (admin) c.sio.enter_room(sid, std::string(events::kOrganiserRoom));  // the console draws the playlist too
  c.clients.add(sid, ClientRecord{ip, device_id, db::now_seconds(), admin, admin ? "Admin" : kVisitor});
  broadcast_clients_list(c);
  co_return std::nullopt;
}

Task<void> disconnect(ConnectionsContext c, const std::string& sid) {
  c.clients.remove(sid);
  broadcast_clients_list(c);
  co_return;
}

Task<void> register_device(ConnectionsContext c, const std::string& sid, const Json* payload) {
  std::string id = normalize_id(text_member(payload, "device_id"));
  // An identifier is accepted only from a connection the registry knows; an unusable one leaves
  // the previous identifier in place.
  if (!c.clients.find(sid) || id.empty()) co_return;
  // Stored before the ban check, so that a ban issued from now on finds this connection by its
  // device.
  c.clients.set_device_id(sid, id);
  co_await check_ban_and_kick(c, sid, id);
  broadcast_clients_list(c);
}

Task<void> join_room(ConnectionsContext c, const std::string& sid, const Json* payload) {
  if (payload && !payload->is_null() && !payload->is_object()) co_return;
  auto room = text_member(payload, "room");
  if (!room || room->empty()) co_return;
  // Must be worked out before enter_room: afterwards the connection is in the room and every join
  // would look like a repeat.
  const bool new_display = *room == events::kDisplayRoom && !c.sio.in_room(sid, *room);
  if (!c.sio.enter_room(sid, *room)) co_return;  // a name too long, or one room too many
  // The label shown to the organiser follows the room: "team_5" gives "Équipe team_5", the room
  // name being kept whole. Other rooms leave the label as it was.
  if (*room == events::kDisplayRoom) c.clients.set_pseudo(sid, "Écran Géant");
  else if (room->rfind("team_", 0) == 0) c.clients.set_pseudo(sid, "Équipe " + *room);
  // A display that joins gets its tick at once; one already in the room
  // receives every tick, so its joins again force none: a connection that
  // keeps joining costs every other one nothing.
  if (new_display && c.display) c.display->force_tick();
  broadcast_clients_list(c);
}

Task<void> handle_get_clients(ConnectionsContext c, const std::string& sid, const Json*) {
  if (!get_session_admin_status(c, sid)) co_return;
  // The request goes through the shared sender, so the other organiser connections get the list
  // too, possibly after the coalescing interval.
  broadcast_clients_list(c);
}

Task<void> handle_get_banned_macs(ConnectionsContext c, const std::string& sid, const Json*) {
  if (!get_session_admin_status(c, sid)) co_return;
  send_banned_list(c, sid);
}

Task<void> handle_ban_mac(ConnectionsContext c, const std::string& sid, const Json* payload) {
  if (!get_session_admin_status(c, sid) || !is_object(payload)) co_return;
  std::string mac = normalize_id(text_member(payload, "mac"));
  if (mac.empty()) co_return;
  {
    auto session = c.engine.session();
    // Banning a device twice keeps the first entry and its time; the connections are still looked
    // for and closed below.
    if (!db::banned_macs::contains(session, mac)) db::banned_macs::insert(session, db::BannedMac{mac, db::now_seconds()});
    // Committed before the disconnects, so a device that reconnects at once meets the ban in
    // connect.
    session.commit();
  }
  // Collected first: each disconnect changes the registry.
  std::vector<std::string> targets;
  c.clients.for_each([&](const std::string& other, const ClientRecord& r) {
    // Both sides went through normalize_id, here and when the connection was recorded, so exact
    // equality is enough. One device may hold several connections, and all of them are collected.
    if (r.device_id == mac) targets.push_back(other);
  });
  for (const auto& target : targets) {
    log_info("👢 BAN & KICK: " + target);
    events::you_are_banned(c.sio, target);
    c.sio.disconnect(target);
  }
  send_banned_list(c, sid);
}

Task<void> handle_unban_mac(ConnectionsContext c, const std::string& sid, const Json* payload) {
  if (!get_session_admin_status(c, sid) || !is_object(payload)) co_return;
  auto raw = text_member(payload, "mac");
  // Trimmed but not lower-cased, unlike the other handlers, because the spelling as typed is tried
  // first.
  std::string mac = raw ? std::string(trim_ascii(*raw)) : std::string();
  if (mac.empty()) co_return;
  {
    auto session = c.engine.session();
    // Tries the typed, lower-case and upper-case spellings and stops at the first one removed:
    // "Ab:Cd", then "ab:cd", then "AB:CD". Bans made by handle_ban_mac are in lower case; the
    // other two reach entries stored differently.
    for (const auto& candidate : {mac, ascii_lower(mac), ascii_upper(mac)})
      if (db::banned_macs::remove(session, candidate)) break;
    session.commit();
  }
  // Sent even when no spelling matched, so the sender sees the list as it stands.
  send_banned_list(c, sid);
}

}  // namespace ombrix::hub
