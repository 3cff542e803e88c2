// The Engine.IO server, protocol version 4: the sessions under the Socket.IO
// layer and their transports.
//
// A session starts with a handshake, either an HTTP long-polling GET or a
// direct WebSocket, and may move from polling to WebSocket (the probe
// "2probe"/"3probe", then "5"). The server pings every ping interval and
// closes a session whose pong does not come within the ping timeout.
//
// Threads. Each session lives on one network thread, its home: the thread of
// the connection that opened it. Its transports, queues and timers are only
// touched there; polling requests arriving on other threads run their session
// work on the home thread, and an upgrading WebSocket is moved to it. What a
// session reports (open, message, close) is posted to the event loop, in
// order, where the listener runs. The loop sends by handing packets to the
// home threads: one task per thread for a whole audience, never one per
// recipient, and never waiting.
//
// Every packet is encoded once into a shared immutable frame, WebSocket
// framing included, and queued on each recipient as it is. A session whose
// queue outgrows its bound is closed. The HTTP server (Beast) parses the
// requests, the upgrade request included; the WebSocket framing is ours
// (websocket_frame.hpp), so that a broadcast writes one prepared buffer per
// connection and an idle connection keeps little more than its socket.
//
// The layer's files, one job each:
//   frame.*                 frames and the bounded frame queue
//   websocket_connection.*  one WebSocket: upgrade answer, writes, reads, close handshake
//   engineio_session.*      the session state machine (polling, probe, upgrade,
//                           ping, close) and the table of sessions
//   engineio_endpoint.*     the HTTP endpoint under /socket.io and the hand-over
//                           of requests and sockets between network threads
//   audience.*              recipients grouped by home thread, one post per thread
//   engineio_server.*       this facade, what the Socket.IO layer uses
#pragma once

#include "core/async.hpp"
#include "hub/frame.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::http {
class RawEndpoint;
}

namespace ombrix::hub {

class EngineSession;
using SessionPtr = std::shared_ptr<EngineSession>;

// What the request that opened a session showed: the peer's address and the
// request headers (the polling handshake, or the WebSocket upgrade request of
// a direct WebSocket session).
struct Handshake {
  std::string peer_ip;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// A message packet of a session on its way to the listener: text, or raw
// bytes when `binary`. It is read and decoded on the session's home thread
// (EngineListener::decode), so that the costly part of taking it in stays
// off the event loop. Until it is destroyed it counts among the session's
// messages in flight (EngineOptions::inbound_in_flight): the listener keeps
// it for as long as it is handling the message.
class Inbound {
 public:
  Inbound(SessionPtr session, std::string data, bool binary);
  Inbound(Inbound&&) noexcept = default;
  Inbound& operator=(Inbound&&) = delete;
  ~Inbound();

  std::string data;
  bool binary = false;
  std::shared_ptr<void> decoded;  // what the listener's decode() made of it

 private:
  SessionPtr session_;  // null once moved from
};

// Receives what the sessions report. Runs on the event loop, but for decode().
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  virtual void on_open(const SessionPtr& session, Handshake handshake) = 0;
  // On the session's home thread, before the message goes to the loop; may
  // run on several network threads at once.
  virtual void decode(Inbound&) const {}
  virtual void on_message(const SessionPtr& session, Inbound message) = 0;
  // Reported once for every opened session, whoever closed it.
  virtual void on_close(const SessionPtr& session, std::string_view reason) = 0;
};

struct EngineOptions {
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  std::chrono::milliseconds upgrade_timeout{10000};
  std::size_t max_payload = 1'000'000;  // largest message or polling body accepted
  // Accepted values of the Origin header; "*" accepts every origin. A
  // request of the server's own origin is always accepted.
  std::vector<std::string> cors_origins = {"*"};
  // Bounds of a session's send queue: a client that lets more pile up is
  // disconnected.
  std::size_t send_queue_bytes = 4u << 20;
  std::size_t send_queue_packets = 4096;
  // What one session may ask of the server. At most this many of its
  // messages are with the event loop at once (handed over and not yet
  // handled); the packets it sends (WebSocket control frames included) and
  // their bytes are metered by rate with a burst. A session over a bound is
  // not read, neither its WebSocket nor its polling POST, until the loop has
  // caught up and the rate allows: the flood waits in the client's own
  // socket, not in the server.
  int inbound_in_flight = 8;
  double inbound_packets_per_second = 100;
  double inbound_packet_burst = 200;
  double inbound_bytes_per_second = 1 << 20;
  double inbound_byte_burst = 2 << 20;  // above the largest payload
};

// Sessions grouped by home thread, ready to receive the same frame.
class Audience;
using AudiencePtr = std::shared_ptr<const Audience>;

class SessionTable;

class EngineServer {
 public:
  // The loop runs the listener; both must outlive every network thread that
  // serves the endpoint.
  EngineServer(IoContext& loop, EngineListener& listener, EngineOptions options);
  ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  // What the HTTP server calls for every request under /socket.io.
  std::shared_ptr<http::RawEndpoint> endpoint();

  // From the event loop: queue a frame on one session, on an audience, or
  // close a session after what is queued has been sent.
  void send(const SessionPtr& session, Frame frame);
  static AudiencePtr make_audience(const std::vector<SessionPtr>& sessions);
  void deliver(const AudiencePtr& audience, Frame frame);
  void close(const SessionPtr& session);
  // A session's Engine.IO id (fixed for its life: readable from any thread).
  static const std::string& session_id(const SessionPtr& session);

  // Forgets every session; for the end of serving, once the network threads
  // have stopped and before their I/O contexts are destroyed.
  void drop_sessions();

 private:
  std::shared_ptr<SessionTable> sessions_;
};

}  // namespace ombrix::hub
