// One WebSocket connection of the Engine.IO layer, from the answer to its
// upgrade request to the end of its close handshake: the transport of a
// session, or a probe that may become it. Framing is ours
// (websocket_frame.hpp) so that a broadcast writes each prepared frame as it
// stands. What the connection reads goes to its session
// (engineio_session.hpp); it decides nothing of the protocol above frames.
// Internal to the hub (brings in Asio and Beast).
#pragma once

#include "hub/engineio_server.hpp"
#include "hub/frame.hpp"
#include "hub/websocket_frame.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace ombrix::hub {

class EngineSession;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Whether the request asks for a WebSocket (Upgrade: websocket, Connection: upgrade).
bool is_websocket_upgrade(const UpgradeRequest& req);

// The answer to an upgrade request: 101 with the accept key (true), or a
// refusal (false).
bool websocket_handshake_answer(const UpgradeRequest& req, std::string& answer);

// One WebSocket: the transport of a session, or a probe that may become it.
// Lives on its session's home thread. Frames go out one after the other from
// its queue, each written as it was encoded, once for every recipient; reads
// reassemble the client's frames and pass each message to the session. Reads
// and writes are plain completion handlers: an idle connection holds its
// socket, a small read buffer and one pending read.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  using tcp = boost::asio::ip::tcp;

  // `early`: bytes the client sent past its upgrade request.
  WsConn(tcp::socket socket, const EngineOptions& options, std::string early)
      : socket_(std::move(socket)), options_(options), reader_(options.max_payload), early_(std::move(early)) {}

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // Answers the upgrade request, then calls done(accepted).
  template <class F>
  void accept(const UpgradeRequest& request, F done) {
    auto answer = std::make_shared<std::string>();
    const bool ok = websocket_handshake_answer(request, *answer);
    boost::asio::async_write(socket_, boost::asio::buffer(*answer),
                             [self = shared_from_this(), answer, ok, done = std::move(done)](
                                 boost::beast::error_code ec, std::size_t) mutable {
                               if (!ok || ec) self->terminate();
                               done(ok && !ec);
                             });
  }

  // Queues a packet; false when the queue has outgrown its bound.
  bool send(const Frame& frame) {
    if (phase_ != Phase::open) return true;
    bool within = queue_.push(frame, options_.send_queue_bytes, options_.send_queue_packets, writing_);
    if (!writing_) write_next();
    return within;
  }

  // Sends what is queued, then the close frame, and ends the connection.
  void close_after_flush() { begin_close(websocket::kCloseNormal, false); }

  // Ends the connection at once, unless its close frame is already on its
  // way (it then ends within the linger).
  void close_now() {
    if (phase_ == Phase::open) terminate();
  }

  // Reads until the connection ends, handing each message to the session,
  // and pausing while the session holds its readers.
  void read(std::shared_ptr<EngineSession> session);

 private:
  enum class Phase { open, closing, closed };

  void read_on(std::shared_ptr<EngineSession> session);
  void on_read(std::shared_ptr<EngineSession> session, char* buffer, boost::beast::error_code ec, std::size_t n);
  // False when the session holds its readers: the rest of `bytes` waits in
  // unread_ until it resumes this connection.
  bool consume(const std::shared_ptr<EngineSession>& session, std::string_view bytes);
  void notify_closed(const std::shared_ptr<EngineSession>& session);

  // Our close frame goes out after what is queued (or instead of it).
  void begin_close(std::uint16_t code, bool drop_waiting) {
    if (phase_ != Phase::open) return;
    phase_ = Phase::closing;
    if (drop_waiting) queue_.drop_waiting(writing_);
    queue_.push_unbounded(FrameData::framed(websocket::encode_close(code)));
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    boost::asio::async_write(
        socket_, boost::asio::buffer(queue_.front()->websocket().data(), queue_.front()->websocket().size()),
        [self = shared_from_this()](boost::beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(boost::beast::error_code ec) {
    writing_ = false;
    if (phase_ == Phase::closed) return;
    if (ec) {
      terminate();  // the pending read ends and reports it
      return;
    }
    queue_.pop();
    if (!queue_.empty()) write_next();
    else if (phase_ == Phase::closing) close_frame_sent();
  }

  // The close handshake: when the peer has closed too the connection ends,
  // otherwise it waits a little for the peer's end.
  void close_frame_sent();
  void terminate();

  tcp::socket socket_;
  const EngineOptions& options_;
  websocket::FrameReader reader_;
  std::string early_;
  std::string unread_;  // bytes read but not yet consumed while the session holds its readers
  FrameQueue queue_;
  std::array<char, 256> chunk_{};  // messages in are short: pongs and events
  std::unique_ptr<char[]> large_;  // for the payload of a long frame, while it lasts
  std::unique_ptr<boost::asio::steady_timer> linger_;
  Phase phase_ = Phase::open;
  bool writing_ = false;
  bool peer_closed_ = false;
  bool notified_ = false;
};

}  // namespace ombrix::hub
