/*
 * Runs the Socket.IO protocol over Engine.IO sessions. The transport reports a session, its
 * messages and its end; a CONNECT packet creates a socket, the connect handler accepts or refuses
 * it, and from then on its events go to the handlers registered by name. Outgoing events are
 * encoded once into a shared frame and sent to one session or delivered to an audience of several.
 * The maps carry no lock, so everything that touches them must run on the event loop. A task that
 * has been suspended looks its socket up again by sid, since the socket may be gone by then. Until
 * start(), and again after stop(), emits do nothing.
 */
#include "hub/socketio_server.hpp"

#include "core/logging.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "hub/socketio_packet.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace ombrix::hub {

using socketio::Packet;
using socketio::PacketType;

namespace {

// What the client is told when the connect handler throws; the exception's own text goes to the
// log alone.
constexpr const char* kRefusedMessage = "Connection rejected by server";

// An Engine.IO message carrying a Socket.IO packet.
Frame packet_frame(const Packet& p) { return make_frame("4" + socketio::encode(p)); }

Frame connect_error_frame(const std::string& nsp, const std::string& message) {
  Packet p;
  p.type = PacketType::connect_error;
  p.nsp = nsp;
  p.data = Json::object({{"message", message}});
  return packet_frame(p);
}

// Engine.IO message (4) holding a Socket.IO DISCONNECT (1). It never varies and frames are
// immutable, so one is built at first use and shared.
const Frame& disconnect_frame() {
  static const Frame f = make_frame("41");
  return f;
}

}  // namespace

// `sockets` owns the Socket objects, while Conn::socket and `connecting` hold plain pointers to
// them. forget_socket clears those pointers before it destroys the socket, and a new way of
// removing sockets must do the same.
struct SocketIoServer::Impl final : EngineListener {
  struct Socket {
    enum class State { connecting, connected };
    std::string sid;
    SessionPtr session;
    State state = State::connecting;
    Json data = Json::object();
    std::vector<std::string> rooms;
    // Kept in order and sent by run_connect after the CONNECT answer, so the client sees no event
    // before it knows it is accepted.
    std::vector<Frame> pending;  // sent to it while the connect handler runs
    bool gone = false;           // disconnected while the connect handler ran
  };
  // One Engine.IO session, with its socket once it has sent CONNECT.
  struct Conn {
    SessionPtr session;
    Handshake handshake;
    Socket* socket = nullptr;
    bool connect_seen = false;  // a CONNECT came (of any namespace): the first packet must be one
    bool closing = false;       // ended for a protocol error: what it sent later is dropped
  };

  EngineOptions options;
  IoContext* loop = nullptr;
  std::unique_ptr<EngineServer> engine;
  ConnectHandler connect_handler;
  DisconnectHandler disconnect_handler;
  // run_event keeps a pointer to a handler in this map while it is suspended. Growing the map
  // leaves its elements in place, but an entry must not be erased or replaced while its handler
  // runs.
  std::unordered_map<std::string, EventHandler> handlers;

  // Keyed by address; the SessionPtr inside each Conn keeps the session alive, so an address
  // cannot be reused while its entry exists.
  std::unordered_map<const EngineSession*, Conn> conns;
  std::unordered_map<std::string, std::unique_ptr<Socket>> sockets;  // by sid
  // Mirrors Socket::rooms from the other side: enter_room and forget_socket change both together,
  // and a room that becomes empty is erased.
  std::unordered_map<std::string, std::unordered_set<std::string>> rooms;
  std::unordered_set<Socket*> connecting;  // while their connect handler runs
  // Must equal the number of sockets in State::connected; it lets emits skip encoding when nobody
  // listens.
  std::size_t connected = 0;
  AudiencePtr everyone;  // every connected socket, built when needed

  explicit Impl(EngineOptions o) : options(std::move(o)) {}

  // ---- what the transport reports

  void on_open(const SessionPtr& session, Handshake handshake) override {
    conns.emplace(session.get(), Conn{session, std::move(handshake)});
    // The task takes the session as a weak_ptr, so the wait does not keep a closed session alive.
    spawn_detached(*loop, close_if_without_socket(session));
  }

  // Binary attachments are never used here: a packet announcing them is
  // refused like any packet that does not decode.
  void decode(Inbound& message) const override {
    // An empty optional stands for a binary message or text that does not decode; on_message
    // closes the connection when it finds one. This method touches nothing but the message, none
    // of the maps.
    auto packet = std::make_shared<std::optional<Packet>>();
    if (!message.binary) *packet = socketio::decode(message.data);
    message.data = std::string();
    message.decoded = std::move(packet);
  }

  // The message stays with its task until the event is handled: it counts
  // among the session's messages in flight meanwhile.
  void on_message(const SessionPtr& session, Inbound message) override {
    auto it = conns.find(session.get());
    if (it == conns.end() || it->second.closing) return;
    Conn& conn = it->second;
    if (!message.decoded) decode(message);
    // The cast relies on decode() having stored exactly this type; the two must change together.
    auto packet = std::move(*static_cast<std::optional<Packet>*>(message.decoded.get()));
    // A session whose first packet is an event, such as 42["x"], is closed here, since no CONNECT
    // came before it.
    if (!packet || packet->type == PacketType::binary_event || packet->type == PacketType::binary_ack ||
        (packet->type != PacketType::connect && !conn.connect_seen)) {
      close_conn(conn);
      return;
    }
    // Set before the namespace is looked at, so a client refused on "/admin" may still go on to
    // connect to "/".
    if (packet->type == PacketType::connect) conn.connect_seen = true;
    if (packet->nsp != "/") {
      // A CONNECT to another namespace gets a refusal and keeps its connection; any other packet
      // for such a namespace ends it.
      if (packet->type == PacketType::connect) engine->send(session, connect_error_frame(packet->nsp, "Invalid namespace"));
      else close_conn(conn);
      return;
    }
    switch (packet->type) {
      case PacketType::connect:
        // A second CONNECT while a socket exists is ignored. After a DISCONNECT or a refusal the
        // pointer is null again, and a new CONNECT gets a new socket with a new sid.
        if (!conn.socket) begin_connect(conn, std::move(message));
        break;
      case PacketType::disconnect:
        if (conn.socket) drop_socket(*conn.socket);
        break;
      case PacketType::event:
        // An event without a socket is a protocol error, but one that arrives while the connect
        // handler still runs is dropped and the connection stays.
        if (!conn.socket) close_conn(conn);
        else if (conn.socket->state == Socket::State::connected)
          dispatch(*conn.socket, std::move(*packet), std::move(message));
        break;
      case PacketType::ack:  // acknowledgements of our events are not asked for
        break;
      default:
        // What is left at this point is a CONNECT_ERROR, which a client has no reason to send; the
        // binary types were turned away above.
        close_conn(conn);
        break;
    }
  }

  // The socket pointer is read before the erase makes the iterator invalid. The Socket holds its
  // own SessionPtr, so drop_socket can still look the session up and simply finds no Conn.
  void on_close(const SessionPtr& session, std::string_view) override {
    auto it = conns.find(session.get());
    if (it == conns.end()) return;
    Socket* socket = it->second.socket;
    conns.erase(it);
    if (socket) drop_socket(*socket);
  }

  // ---- sockets

  std::string new_sid() const {
    for (;;) {
      auto sid = random_token(15);
      if (!sockets.count(sid)) return sid;
    }
  }

  // The socket is registered before its handler runs, so that the handler can already use the sid
  // to store session data, enter rooms or send.
  void begin_connect(Conn& conn, Inbound message) {
    auto socket = std::make_unique<Socket>();
    socket->sid = new_sid();
    socket->session = conn.session;
    conn.socket = socket.get();
    connecting.insert(socket.get());
    std::string sid = socket->sid;
    sockets.emplace(sid, std::move(socket));
    // The handshake is copied, because the Conn may be erased while the handler is suspended.
    spawn_detached(*loop, run_connect(sid, conn.handshake, std::move(message)));
  }

  // Parameters are taken by value because the coroutine outlives its caller. The unnamed message
  // is held just for its lifetime, until the task ends.
  Task<void> run_connect(std::string sid, Handshake handshake, Inbound) {
    std::optional<std::string> refusal;
    if (connect_handler) {
      try {
        refusal = co_await connect_handler(sid, handshake);
      } catch (const std::exception& e) {
        root_logger()->error("Erreur à la connexion {}: {}", sid, e.what());
        refusal = kRefusedMessage;
      }
    }
    // References from before the co_await may dangle by now, so the socket is found afresh.
    auto it = sockets.find(sid);
    if (it == sockets.end()) co_return;  // the server stopped meanwhile
    Socket& s = *it->second;
    connecting.erase(&s);
    if (refusal) {
      // A refusal removes the socket but leaves the session open, so the client may try another
      // CONNECT. The disconnect handler does not run, as the socket was never connected.
      if (!s.gone) engine->send(s.session, connect_error_frame("/", *refusal));
      forget_socket(s);
      co_return;
    }
    // State, count and audience change together and before the `gone` test: forget_socket lowers
    // the count of a connected socket, and drop_socket runs the disconnect handler just for those.
    s.state = Socket::State::connected;
    ++connected;
    everyone_changed();
    if (s.gone) {  // it left while being accepted: it leaves as any connected socket does
      drop_socket(s);
      co_return;
    }
    Packet ok;
    ok.type = PacketType::connect;
    ok.data = Json::object({{"sid", sid}});
    // The acceptance goes first, then the held frames in the order they were emitted.
    engine->send(s.session, packet_frame(ok));
    for (auto& frame : s.pending) engine->send(s.session, std::move(frame));
    s.pending.clear();
    s.pending.shrink_to_fit();
    // A later CONNECT on this session needs no more of the handshake than
    // its cookies and address.
    if (auto c = conns.find(s.session.get()); c != conns.end()) {
      auto& headers = c->second.handshake.headers;
      std::erase_if(headers, [](const auto& h) { return !iequals_ascii(h.first, "cookie"); });
      headers.shrink_to_fit();
    }
  }

  // The socket leaves: its rooms, the registry of sockets, and the disconnect
  // handler runs.
  void drop_socket(Socket& s) {
    // The connect handler may still be using the socket, so it is marked rather than destroyed.
    // Unlinking it from its Conn at once lets a new CONNECT on the same session start another
    // socket meanwhile.
    if (s.state == Socket::State::connecting) {
      s.gone = true;  // run_connect finishes it
      if (auto c = conns.find(s.session.get()); c != conns.end()) c->second.socket = nullptr;
      return;
    }
    // Copied because forget_socket destroys `s`. By the time the disconnect handler runs,
    // session() returns null for this sid and no room lists it.
    std::string sid = s.sid;
    forget_socket(s);
    if (disconnect_handler) spawn_detached(*loop, run_disconnect(std::move(sid)));
  }

  // Destroys the socket: `s` must not be used after this returns.
  void forget_socket(Socket& s) {
    connecting.erase(&s);
    for (const auto& room : s.rooms) {
      auto r = rooms.find(room);
      if (r == rooms.end()) continue;
      r->second.erase(s.sid);
      if (r->second.empty()) rooms.erase(r);
    }
    if (s.state == Socket::State::connected) {
      --connected;
      everyone_changed();
    }
    // The Conn may already point to a newer socket, begun after this one was marked gone; that
    // link must stay.
    if (auto c = conns.find(s.session.get()); c != conns.end() && c->second.socket == &s) c->second.socket = nullptr;
    // Erases by a copy of the sid, since the original is part of the element being destroyed.
    sockets.erase(std::string(s.sid));
  }

  Task<void> run_disconnect(std::string sid) {
    try {
      co_await disconnect_handler(sid);
    } catch (const std::exception& e) {
      root_logger()->error("Erreur à la déconnexion {}: {}", sid, e.what());
    }
  }

  // A connection without a socket (it never sent CONNECT, or its CONNECT was
  // refused) when the connect time-out is up is closed: a client that only
  // answers pings does not keep its session for ever.
  Task<void> close_if_without_socket(std::weak_ptr<EngineSession> weak) {
    co_await sleep_for(kConnectTimeout);
    auto session = weak.lock();
    if (!session) co_return;
    auto it = conns.find(session.get());
    // A socket still being accepted counts as a socket, so a slow connect handler is not cut short
    // by this time-out.
    if (it == conns.end() || it->second.session != session || it->second.socket || it->second.closing) co_return;
    close_conn(it->second);
  }

  // A protocol error: the connection ends.
  void close_conn(Conn& conn) {
    // Set first: messages that still arrive before on_close removes the Conn are then ignored by
    // on_message.
    conn.closing = true;
    SessionPtr session = conn.session;
    if (conn.socket) drop_socket(*conn.socket);
    engine->close(session);
  }

  // ---- events

  void dispatch(Socket& s, Packet packet, Inbound message) {
    // decode() lets an event through only as an array with a first element, which is what makes
    // this dereference and front() valid.
    const Json& args = *packet.data;
    // A numeric event name is legal in the protocol but has no handler here. It is ignored, as is
    // an unknown name, and neither is acknowledged even if the client asked for it.
    if (!args.front().is_string()) return;
    auto h = handlers.find(args.front().get_ref<const std::string&>());
    if (h == handlers.end()) return;
    spawn_detached(*loop, run_event(s.sid, &h->second, std::move(packet), std::move(message)));
  }

  Task<void> run_event(std::string sid, const EventHandler* handler, Packet packet, Inbound) {
    const Json& args = *packet.data;
    // For 42["join_room",{"room":"display"}] the payload is the object; for 42["x"] it is null.
    // Further arguments are ignored. The pointer stays valid while the handler is suspended
    // because the packet belongs to this coroutine.
    const Json* payload = args.size() > 1 ? &args[1] : nullptr;
    try {
      co_await (*handler)(sid, payload);
    } catch (const std::exception& e) {
      // the handler ends there: nothing goes back, the connection stays
      root_logger()->error("Erreur du gestionnaire {}: {}", args.front().get<std::string>(), e.what());
      // Leaving here also skips the acknowledgement, so a client waiting for one gets none after a
      // failure.
      co_return;
    }
    if (packet.id) {  // asked for: acknowledged, without arguments, once handled
      auto it = sockets.find(sid);
      // The sender may have left while its event was handled. Otherwise an event with id 12 is
      // answered with 4312[].
      if (it != sockets.end() && it->second->state == Socket::State::connected) {
        Packet ack;
        ack.type = PacketType::ack;
        ack.id = packet.id;
        ack.data = Json::array();
        engine->send(it->second->session, packet_frame(ack));
      }
    }
  }

  // ---- sending

  Socket* find(const std::string& sid) const {
    auto it = sockets.find(sid);
    return it == sockets.end() ? nullptr : it->second.get();
  }

  void send_to(Socket& s, const Frame& frame) {
    if (s.gone) return;
    if (s.state == Socket::State::connecting) s.pending.push_back(frame);
    else engine->send(s.session, frame);
  }

  void send_to_many(const std::vector<std::string>& sids, Frame frame);

  // The audience holds its sessions: it goes as soon as it is out of date.
  void everyone_changed() { everyone.reset(); }

  // Built on the first broadcast after a change and reused until a socket connects or leaves. The
  // reference is good until everyone_changed() is next called.
  const AudiencePtr& everyone_audience() {
    if (!everyone) {
      std::vector<SessionPtr> sessions;
      sessions.reserve(connected);
      for (const auto& [sid, s] : sockets)
        if (s->state == Socket::State::connected) sessions.push_back(s->session);
      everyone = EngineServer::make_audience(sessions);
    }
    return everyone;
  }
};

SocketIoServer::SocketIoServer(EngineOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

SocketIoServer::~SocketIoServer() = default;

void SocketIoServer::on_connect(ConnectHandler handler) { impl_->connect_handler = std::move(handler); }
void SocketIoServer::on_disconnect(DisconnectHandler handler) { impl_->disconnect_handler = std::move(handler); }
// Registering a name again replaces its handler.
void SocketIoServer::on(std::string event, EventHandler handler) {
  impl_->handlers[std::move(event)] = std::move(handler);
}

std::shared_ptr<http::RawEndpoint> SocketIoServer::start(IoContext& loop) {
  impl_->loop = &loop;
  // The engine reports to the Impl by reference; the Impl sits behind a unique_ptr, so its address
  // stays the same.
  impl_->engine = std::make_unique<EngineServer>(loop, *impl_, impl_->options);
  return impl_->engine->endpoint();
}

// Ends everything without running disconnect handlers. The plain pointers in `connecting` go
// before the sockets they refer to, and a connect handler still suspended finds its sid missing
// and stops there.
void SocketIoServer::stop() {
  auto& d = *impl_;
  d.everyone.reset();
  d.rooms.clear();
  d.connecting.clear();
  d.sockets.clear();
  d.conns.clear();
  d.connected = 0;
  if (d.engine) d.engine->drop_sessions();
  d.loop = nullptr;
}

void SocketIoServer::emit_all(std::string_view event, const Json* payload) {
  auto& d = *impl_;
  if (!d.loop) return;
  // With nobody connected or being accepted, the payload is not even encoded.
  if (d.connected == 0 && d.connecting.empty()) return;
  Frame frame = make_frame(socketio::encode_event_message(event, payload));
  // the sockets being accepted receive it once accepted
  for (auto* s : d.connecting)
    if (!s->gone) s->pending.push_back(frame);
  if (d.connected > 0) d.engine->deliver(d.everyone_audience(), std::move(frame));
}

void SocketIoServer::emit_to(const std::string& sid, std::string_view event, const Json* payload) {
  auto& d = *impl_;
  if (!d.loop) return;
  if (auto* s = d.find(sid)) d.send_to(*s, make_frame(socketio::encode_event_message(event, payload)));
}

void SocketIoServer::emit_to_many(const std::vector<std::string>& sids, std::string_view event, const Json* payload) {
  auto& d = *impl_;
  if (!d.loop || sids.empty()) return;
  d.send_to_many(sids, make_frame(socketio::encode_event_message(event, payload)));
}

void SocketIoServer::emit_latest_to_many(const std::vector<std::string>& sids, std::string_view event,
                                         std::string_view payload_json) {
  auto& d = *impl_;
  if (!d.loop || sids.empty()) return;
  // The event name serves as the replacement key: in a queue this frame takes the place of a
  // waiting one sent as latest under the same name, and of no other.
  d.send_to_many(sids, make_frame(socketio::encode_event_message_json(event, payload_json), Latest::event,
                                  std::string(event)));
}

void SocketIoServer::emit_latest_to_rooms(const std::vector<std::string_view>& rooms, std::string_view event,
                                          const Json* payload) {
  auto& d = *impl_;
  if (!d.loop) return;
  std::vector<std::string> sids;
  // Holds views into the room sets, which do not change during this loop. A sid found in two rooms
  // is added once.
  std::unordered_set<std::string_view> seen;
  for (std::string_view name : rooms) {
    auto r = d.rooms.find(std::string(name));
    if (r == d.rooms.end()) continue;
    for (const auto& sid : r->second)
      if (seen.insert(sid).second) sids.push_back(sid);
  }
  if (sids.empty()) return;
  d.send_to_many(sids, make_frame(socketio::encode_event_message(event, payload), Latest::event, std::string(event)));
}

// Sids that are unknown or gone are skipped. The list is not checked for duplicates here, so
// callers should pass each sid once.
void SocketIoServer::Impl::send_to_many(const std::vector<std::string>& sids, Frame frame) {
  std::vector<SessionPtr> sessions;
  for (const auto& sid : sids) {
    auto* s = find(sid);
    if (!s || s->gone) continue;
    if (s->state == Socket::State::connecting) s->pending.push_back(frame);
    else sessions.push_back(s->session);
  }
  // A single recipient is sent to directly, without building an audience for it.
  if (sessions.size() == 1) engine->send(sessions.front(), std::move(frame));
  else if (!sessions.empty()) engine->deliver(EngineServer::make_audience(sessions), std::move(frame));
}

void SocketIoServer::emit_all_except(const std::vector<std::string>& except, std::string_view event,
                                     const Json* payload) {
  // With nobody to leave out, emit_all can use the cached audience instead of building a new one.
  if (except.empty()) return emit_all(event, payload);
  auto& d = *impl_;
  if (!d.loop) return;
  if (d.connected == 0 && d.connecting.empty()) return;
  std::unordered_set<const Impl::Socket*> left_out;
  for (const auto& sid : except)
    if (auto* s = d.find(sid)) left_out.insert(s);
  Frame frame = make_frame(socketio::encode_event_message(event, payload));
  for (auto* s : d.connecting)
    if (!s->gone && !left_out.contains(s)) s->pending.push_back(frame);
  if (d.connected == 0) return;
  // Everyone's audience without the few left out, one pass over the sockets.
  std::vector<SessionPtr> sessions;
  sessions.reserve(d.connected);
  for (const auto& [sid, s] : d.sockets)
    if (s->state == Impl::Socket::State::connected && !left_out.contains(s.get())) sessions.push_back(s->session);
  if (!sessions.empty()) d.engine->deliver(EngineServer::make_audience(sessions), std::move(frame));
}

// Available from the start of the connect handler. The pointer leads into the Socket and dies with
// it, so ask again after any suspension.
Json* SocketIoServer::session(const std::string& sid) {
  auto* s = impl_->find(sid);
  return s && !s->gone ? &s->data : nullptr;
}

bool SocketIoServer::enter_room(const std::string& sid, const std::string& room) {
  auto* s = impl_->find(sid);
  if (!s || s->gone) return false;
  // Tested before the limits, so entering a room again succeeds even for a socket that already has
  // kMaxRoomsPerSocket of them.
  if (std::find(s->rooms.begin(), s->rooms.end(), room) != s->rooms.end()) return true;
  if (room.size() > kMaxRoomName || s->rooms.size() >= kMaxRoomsPerSocket) return false;
  s->rooms.push_back(room);
  impl_->rooms[room].insert(sid);
  return true;
}

bool SocketIoServer::in_room(const std::string& sid, const std::string& room) const {
  auto* s = impl_->find(sid);
  return s && !s->gone && std::find(s->rooms.begin(), s->rooms.end(), room) != s->rooms.end();
}

// Returns a copy, so the caller may change rooms while going through it. It can include sockets
// whose connect handler is still running, if they have entered the room.
std::vector<std::string> SocketIoServer::room_members(const std::string& room) const {
  auto it = impl_->rooms.find(room);
  if (it == impl_->rooms.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void SocketIoServer::disconnect(const std::string& sid) {
  auto& d = *impl_;
  auto* s = d.find(sid);
  if (!s || s->gone) return;
  // Keeps the session for the close below, as drop_socket may destroy the socket that held it.
  SessionPtr session = s->session;
  // The packet must be sent before the session is closed. A socket still being accepted gets none,
  // and run_connect removes it once its handler returns.
  if (s->state == Impl::Socket::State::connected) d.engine->send(session, disconnect_frame());
  d.drop_socket(*s);
  d.engine->close(session);
}

std::vector<std::string> SocketIoServer::sids() const {
  std::vector<std::string> out;
  for (const auto& [sid, s] : impl_->sockets)
    if (s->state == Impl::Socket::State::connected) out.push_back(sid);
  return out;
}

// Gives the transport's session ids, not the Socket.IO sids that sids() returns, again for
// accepted sockets only.
std::vector<std::string> SocketIoServer::engine_sids() const {
  std::vector<std::string> out;
  for (const auto& [sid, s] : impl_->sockets)
    if (s->state == Impl::Socket::State::connected) out.push_back(EngineServer::session_id(s->session));
  return out;
}

}  // namespace ombrix::hub
