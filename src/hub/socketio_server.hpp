// The Socket.IO server, protocol version 5, over the Engine.IO sessions of
// engineio_server: the default namespace "/" only, one socket per session,
// each with its id (sid), a session record (a JSON object kept for the life
// of the connection) and the rooms it entered.
//
// A connection's first packet must be a CONNECT: any other closes it, and so
// does having no socket kConnectTimeout after it opened.
//
// Everything here runs on the event loop. A CONNECT runs the connect handler,
// which may refuse it (the client gets CONNECT_ERROR with the message); each
// EVENT runs the handler registered for its name, as its own task (until it
// ends, the event counts among its session's messages in flight, which the
// Engine.IO layer bounds); packets are decoded on the network threads; a socket
// that disconnects (the client, the network, or disconnect() here) runs the
// disconnect handler. Sending never suspends: each event is encoded once and
// queued on its recipients.
#pragma once

#include "core/async.hpp"
#include "hub/emitter.hpp"
#include "hub/engineio_server.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::http {
class RawEndpoint;
}

namespace ombrix::hub {

class SocketIoServer final : public Emitter {
 public:
  // Decides a CONNECT: nothing accepts it, a text refuses it with that message.
  using ConnectHandler = std::function<Task<std::optional<std::string>>(const std::string& sid, const Handshake& handshake)>;
  using DisconnectHandler = std::function<Task<void>(const std::string& sid)>;
  // `payload` is the event's first argument, null when it has none.
  using EventHandler = std::function<Task<void>(const std::string& sid, const Json* payload)>;

  explicit SocketIoServer(EngineOptions options = {});
  ~SocketIoServer() override;
  SocketIoServer(const SocketIoServer&) = delete;
  SocketIoServer& operator=(const SocketIoServer&) = delete;

  void on_connect(ConnectHandler handler);
  void on_disconnect(DisconnectHandler handler);
  void on(std::string event, EventHandler handler);

  // Binds the server to the event loop; start-up registers the endpoint
  // returned with the HTTP server for every request under /socket.io.
  std::shared_ptr<http::RawEndpoint> start(IoContext& loop);
  // Forgets every connection; for the end of serving, once the network
  // threads have stopped and before they are destroyed.
  void stop();

  void emit_all(std::string_view event, const Json* payload) override;
  void emit_to(const std::string& sid, std::string_view event, const Json* payload) override;
  void emit_to_many(const std::vector<std::string>& sids, std::string_view event, const Json* payload) override;
  void emit_latest_to_many(const std::vector<std::string>& sids, std::string_view event,
                           std::string_view payload_json) override;
  void emit_all_except(const std::vector<std::string>& except, std::string_view event, const Json* payload) override;
  void emit_latest_to_rooms(const std::vector<std::string_view>& rooms, std::string_view event,
                            const Json* payload) override;

  // The session record of a socket (connecting or connected), null when the
  // socket is gone.
  Json* session(const std::string& sid);
  // A socket enters at most kMaxRoomsPerSocket rooms, each name at most
  // kMaxRoomName bytes long (so that entering one costs a bounded time and
  // memory): false when it cannot enter this one. True when it is in it.
  static constexpr std::size_t kMaxRoomsPerSocket = 32;
  static constexpr std::size_t kMaxRoomName = 256;
  // A connection that has no socket this long after it opened (it never
  // sent CONNECT, or was refused) is closed.
  static constexpr std::chrono::seconds kConnectTimeout{45};
  bool enter_room(const std::string& sid, const std::string& room);
  // Whether the socket has entered that room.
  bool in_room(const std::string& sid, const std::string& room) const;
  // The sockets that entered a room.
  std::vector<std::string> room_members(const std::string& room) const;
  // Sends DISCONNECT, runs the disconnect handler and closes the connection
  // once what is queued for it has gone out.
  void disconnect(const std::string& sid);
  // The connected sockets.
  std::vector<std::string> sids() const;
  // The Engine.IO session ids of the same connections, in the same order.
  std::vector<std::string> engine_sids() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::hub
