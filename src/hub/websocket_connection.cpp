#include "hub/websocket_connection.hpp"

#include "core/encoding.hpp"
#include "hub/engineio_session.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include <string_view>

namespace ombrix::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = hub::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kWsCloseLinger = std::chrono::seconds(3);  // waiting for the peer's end after our close frame

// Whether a comma-separated header holds a token, in any letter case.
bool has_token(std::string_view header, std::string_view token) {
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool is_websocket_upgrade(const UpgradeRequest& req) {
  return has_token(req[bhttp::field::upgrade], "websocket") && has_token(req[bhttp::field::connection], "upgrade");
}

bool websocket_handshake_answer(const UpgradeRequest& req, std::string& answer) {
  const std::string_view key = req[bhttp::field::sec_websocket_key];
  auto decoded = base64_decode_strict(key);
  if (req.method() != bhttp::verb::get || req.version() < 11 || !is_websocket_upgrade(req) || !decoded ||
      decoded->size() != 16) {
    answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return false;
  }
  if (req[bhttp::field::sec_websocket_version] != "13") {
    answer = "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return false;
  }
  answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           ws::accept_key(key) + "\r\n\r\n";
  return true;
}

// The close handshake: when the peer has closed too the connection ends,
// otherwise it waits a little for the peer's end.
void WsConn::close_frame_sent() {
  if (peer_closed_) {
    terminate();
    return;
  }
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  linger_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), kWsCloseLinger);
  linger_->async_wait([self = shared_from_this()](beast::error_code e) {
    if (!e) self->terminate();
  });
}

void WsConn::terminate() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  queue_.clear();
  linger_.reset();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void WsConn::read(std::shared_ptr<EngineSession> session) {
  unread_ = std::move(early_);
  early_ = std::string();
  read_on(std::move(session));
}

void WsConn::read_on(std::shared_ptr<EngineSession> session) {
  if (!unread_.empty()) {
    std::string bytes = std::move(unread_);
    unread_ = std::string();
    if (!consume(session, bytes)) return;
  }
  if (phase_ == Phase::closed) {
    notify_closed(session);
    return;
  }
  constexpr std::size_t kLarge = 16384;
  char* buffer = chunk_.data();
  std::size_t size = chunk_.size();
  if (reader_.pending_payload() > chunk_.size()) {
    if (!large_) large_ = std::make_unique<char[]>(kLarge);
    buffer = large_.get();
    size = kLarge;
  } else {
    large_.reset();
  }
  socket_.async_read_some(asio::buffer(buffer, size), [self = shared_from_this(), session = std::move(session), buffer](
                                                          beast::error_code ec, std::size_t n) mutable {
    self->on_read(std::move(session), buffer, ec, n);
  });
}

void WsConn::on_read(std::shared_ptr<EngineSession> session, char* buffer, beast::error_code ec, std::size_t n) {
  if (ec) {
    terminate();
    notify_closed(session);
    return;
  }
  if (consume(session, std::string_view(buffer, n))) read_on(std::move(session));
}

// What the client's bytes amount to. Once the client has closed or broken
// the protocol, what it still sends is read and dropped until it goes. Every
// frame is charged to the session; once it holds its readers, the rest
// waits (a ping's pong included) until it resumes this connection.
bool WsConn::consume(const std::shared_ptr<EngineSession>& session, std::string_view bytes) {
  while (auto event = reader_.next(bytes)) {
    session->charge(event->data.size() + 2);
    switch (event->kind) {
      case ws::Event::Kind::message:
        if (phase_ == Phase::open) session->on_ws_message(this, std::move(event->data), event->binary);
        break;
      case ws::Event::Kind::ping:
        if (phase_ == Phase::open) {
          // a pong that still waits answers this ping instead
          queue_.push_control(FrameData::framed(ws::encode_frame(ws::Opcode::pong, event->data), Latest::pong),
                              writing_);
          if (!writing_) write_next();
        }
        break;
      case ws::Event::Kind::pong:
        break;
      case ws::Event::Kind::close:
        peer_closed_ = true;
        if (phase_ == Phase::open) {
          begin_close(event->code == ws::kCloseNoCode ? ws::kCloseNormal : event->code, true);
          notify_closed(session);
        } else if (phase_ == Phase::closing && !writing_ && queue_.empty()) {
          terminate();  // our close frame went out before theirs came
        }
        break;
      case ws::Event::Kind::error:
        begin_close(event->code, true);
        notify_closed(session);
        break;
    }
    // The callback is the session's own: it holds this connection, not the
    // session, which calls it while alive.
    if (session->hold_reading([self = shared_from_this(), s = session.get()] { self->read_on(s->shared_from_this()); })) {
      unread_.assign(bytes);
      return false;
    }
  }
  return true;
}

void WsConn::notify_closed(const std::shared_ptr<EngineSession>& session) {
  if (notified_) return;
  notified_ = true;
  session->on_ws_closed(this);
}
}  // namespace ombrix::hub
