// The Engine.IO session state machine and the table of sessions.
//
// A session is opened by a polling handshake or a direct WebSocket; while
// polling carries it, a WebSocket may probe ("2probe"/"3probe") and take it
// over ("5"), starting with what polling had not delivered. The server pings
// every ping interval and closes a session whose pong does not come within
// the ping timeout; a client whose send queue outgrows its bound is closed.
// A closing polling session keeps its last packets for the next GET a
// little while.
//
// What a client sends is metered here (EngineOptions::inbound_*): every
// packet read is charged to the session's buckets, every message handed to
// the loop counts as in flight until the loop is done with it, and a session
// over its bounds holds its readers (the WebSocket's next read, the polling
// POST's next packet) until it is back within them.
//
// Each session lives on its home thread: everything it holds is touched only
// there (the endpoint brings requests and sockets to it, engineio_endpoint.cpp).
// The table is shared by the network threads, under its lock; what a session
// reports (open, message, close) is posted to the event loop in order.
// Internal to the hub (brings in Asio).
#pragma once

#include "hub/engineio_packet.hpp"
#include "hub/engineio_reply.hpp"
#include "hub/engineio_server.hpp"
#include "hub/frame.hpp"
#include "hub/inbound_budget.hpp"
#include "hub/websocket_connection.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrix::hub {

// Every open session by its id, and where sessions report to. Shared by the
// network threads (the map under its lock) and the event loop.
class SessionTable {
 public:
  SessionTable(IoContext& l, EngineListener& li, EngineOptions o) : loop(l), listener(li), options(std::move(o)) {}

  IoContext& loop;
  EngineListener& listener;
  const EngineOptions options;
  mutable std::mutex mutex;
  std::unordered_map<std::string, SessionPtr> sessions;

  SessionPtr find(const std::string& sid) const {
    std::lock_guard lock(mutex);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
  }
  // A new session with a fresh id, homed on `home`.
  SessionPtr create(const boost::asio::any_io_executor& home, bool websocket);
  void forget(const std::string& sid) {
    std::lock_guard lock(mutex);
    sessions.erase(sid);
  }

  // Posted to the event loop, where the listener runs.
  void report_open(SessionPtr s, Handshake h);
  void report_message(SessionPtr s, std::string data, bool binary);
  void report_close(SessionPtr s, std::string reason);
};

class EngineSession : public std::enable_shared_from_this<EngineSession> {
 public:
  enum class State { open, closing, closed };  // closing: the last polling packets wait for their GET

  EngineSession(SessionTable& server, std::string sid, boost::asio::any_io_executor home, bool websocket);

  const std::string& sid() const { return sid_; }
  const boost::asio::any_io_executor& home() const { return home_; }

  // ---- everything below runs on the home thread

  // A direct WebSocket session: the OPEN packet is its first message.
  void attach_websocket(std::shared_ptr<WsConn> conn);

  // A polling session: the OPEN packet answers the handshake.
  std::string start_polling();

  void send(const Frame& frame) {
    if (state_ != State::open) return;
    if (ws_) {
      if (!ws_->send(frame)) close("slow client", false);
      return;
    }
    if (!polling_->queue.push(frame, server_.options.send_queue_bytes, server_.options.send_queue_packets)) {
      close("slow client", false);
      return;
    }
    if (polling_->waiting) polling_->wake.cancel();
  }

  // flush: what is queued still goes out before the close.
  void close(std::string_view reason, bool flush);
  // The client's close packet: nothing more goes to it, and a GET that
  // waits for packets ends with a noop.
  void close_by_client();

  // A polling GET: the packets queued, waiting for some when there are none.
  boost::asio::awaitable<Reply> poll();

  // A polling POST, one at a time. The session learns of it from its head
  // (begin_receive), before its body is read, so that a second POST sent
  // meanwhile is refused and ends the session rather than overtaking the
  // first: nothing when the POST may go on, otherwise its answer. Once its
  // body is read, receive() takes in its packets as the session's bounds
  // allow (the answer waits meanwhile); a body that is not read ends it with
  // abandon_receive().
  boost::asio::awaitable<std::optional<Reply>> begin_receive();
  boost::asio::awaitable<Reply> receive(std::string body);
  void abandon_receive() { receiving_ = false; }

  // Whether a WebSocket may start probing for this session.
  bool can_probe() const { return state_ == State::open && polling_ && !probe_; }

  bool begin_probe(std::shared_ptr<WsConn> conn);
  void on_ws_message(WsConn* conn, std::string data, bool binary);
  void on_ws_closed(WsConn* conn);

  // ---- what the client may send (home thread, but inbound_done)

  // One packet read from the client, of `bytes` bytes: a WebSocket frame of
  // any kind, or a packet of a polling POST.
  void charge(std::size_t bytes);
  // Whether a reader must wait before it reads on; if so, `resume` is called
  // on the home thread once it may. A closed session holds no reader.
  bool hold_reading(std::function<void()> resume);
  // A message of this session goes to the loop, and is no longer with it
  // (what Inbound does; the second on any thread).
  void inbound_begun() { ++in_flight_; }
  void inbound_done();

 private:
  struct Polling {
    explicit Polling(const boost::asio::any_io_executor& ex) : wake(ex) {}
    FrameQueue queue;
    boost::asio::steady_timer wake;  // a waiting GET sleeps on it
    bool waiting = false;
    bool upgrading = false;  // a probe was answered: GETs get a noop so that the client can pause
  };
  struct Probe {
    Probe(std::shared_ptr<WsConn> c, const boost::asio::any_io_executor& ex) : conn(std::move(c)), timer(ex) {}
    std::shared_ptr<WsConn> conn;
    boost::asio::steady_timer timer;
  };
  engineio::OpenData open_data(bool polling) const;
  void on_packet(engineio::Packet packet);
  void on_probe_message(const std::string& data, bool binary);

  // The client has paused polling and sent "5": the WebSocket carries the
  // session from now on, starting with what polling had not delivered.
  void complete_upgrade();
  void cancel_probe();
  void schedule_ping();
  void on_ping_due();

  void finish();

  bool over_bounds();
  // Wakes the held readers once the session is within its bounds (all of
  // them, whatever the bounds, when `closing`).
  void release_readers(bool closing = false);
  void wait_for_bounds();

  SessionTable& server_;
  const std::string sid_;
  const boost::asio::any_io_executor home_;
  State state_ = State::open;
  std::string reason_;
  boost::asio::steady_timer ping_timer_;  // the ping clock, then the linger of a closing session
  std::uint32_t timer_generation_ = 0;
  bool awaiting_pong_ = false;
  std::shared_ptr<Polling> polling_;  // while polling carries the session
  std::shared_ptr<WsConn> ws_;        // once a WebSocket carries it
  std::unique_ptr<Probe> probe_;      // a WebSocket on trial

  TokenBucket packet_budget_;
  TokenBucket byte_budget_;
  std::atomic<int> in_flight_{0};            // messages with the loop
  std::atomic<bool> resume_on_done_{false};  // a reader waits for in_flight_ to drop
  std::vector<std::function<void()>> held_readers_;
  std::unique_ptr<boost::asio::steady_timer> budget_timer_;  // a reader waits for the buckets to refill
  bool budget_timer_armed_ = false;
  bool receiving_ = false;                   // a polling POST is under way, from its head on
};

}  // namespace ombrix::hub
