#include "hub/engineio_server.hpp"

#include "core/encoding.hpp"
#include "core/random.hpp"
#include "http/raw_endpoint.hpp"
#include "hub/engineio_packet.hpp"
#include "hub/websocket_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

namespace ombrix::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ws = hub::websocket;
using tcp = asio::ip::tcp;
using engineio::PacketType;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

FrameData::FrameData(std::string packet) : bytes_(ws::frame_header(ws::Opcode::text, packet.size())) {
  offset_ = bytes_.size();
  bytes_ += packet;
}

std::shared_ptr<const FrameData> FrameData::framed(std::string wire) {
  std::shared_ptr<FrameData> f(new FrameData());
  f->bytes_ = std::move(wire);
  f->offset_ = 0;
  return f;
}

Frame make_frame(std::string packet) { return std::make_shared<const FrameData>(std::move(packet)); }

std::optional<std::string> Handshake::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(30);      // writing an HTTP answer
constexpr auto kWsCloseLinger = std::chrono::seconds(3);   // waiting for the peer's end after our close frame
constexpr auto kCloseLinger = std::chrono::seconds(10);  // a closed polling session waits this long for its GET

// The answers of the protocol to a request it cannot serve.
enum class ErrorCode { unknown_transport, unknown_sid, bad_handshake_method, bad_request, forbidden, unsupported_protocol };

const char* error_message(ErrorCode code) {
  switch (code) {
    case ErrorCode::unknown_transport: return "Transport unknown";
    case ErrorCode::unknown_sid: return "Session ID unknown";
    case ErrorCode::bad_handshake_method: return "Bad handshake method";
    case ErrorCode::bad_request: return "Bad request";
    case ErrorCode::forbidden: return "Forbidden";
    case ErrorCode::unsupported_protocol: return "Unsupported protocol version";
  }
  return "Bad request";
}

// An HTTP answer of the endpoint.
struct Reply {
  int status = 200;
  std::string content_type = "text/plain; charset=UTF-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply error_reply(ErrorCode code) {
  Reply r;
  r.status = code == ErrorCode::forbidden ? 403 : 400;
  r.content_type = "application/json";
  r.body = "{\"code\":" + std::to_string(static_cast<int>(code)) + ",\"message\":\"" + error_message(code) + "\"}";
  return r;
}

Reply text_reply(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

template <class Stream>
asio::awaitable<bool> write_reply(Stream& stream, const Reply& reply, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(reply.status), version};
  if (reply.status != 204) res.set(bhttp::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  res.body() = reply.body;
  res.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, res, as_tuple_awaitable);
  (void)n;
  co_return !ec;
}

const Frame& ping_frame() {
  static const Frame f = make_frame("2");
  return f;
}
const Frame& close_frame() {
  static const Frame f = make_frame("1");
  return f;
}
const Frame& probe_reply_frame() {
  static const Frame f = make_frame("3probe");
  return f;
}

// A queue of frames waiting for their turn, bounded in bytes and packets.
class FrameQueue {
 public:
  // False when the bound is exceeded (the frame is queued all the same).
  bool push(const Frame& f, const EngineOptions& o) {
    frames_.push_back(f);
    bytes_ += f->websocket().size();
    return bytes_ <= o.send_queue_bytes && size() <= o.send_queue_packets;
  }
  bool empty() const { return head_ == frames_.size(); }
  std::size_t size() const { return frames_.size() - head_; }
  const Frame& front() const { return frames_[head_]; }
  void pop() {
    bytes_ -= frames_[head_]->websocket().size();
    frames_[head_].reset();
    if (++head_ == frames_.size()) {
      frames_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= frames_.size()) {
      frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Drops what waits, keeping the front (being written) when asked.
  void drop_waiting(bool keep_front) {
    if (empty()) return;
    if (!keep_front) {
      clear();
      return;
    }
    Frame front = frames_[head_];
    clear();
    push_unbounded(front);
  }
  void push_unbounded(const Frame& f) {
    frames_.push_back(f);
    bytes_ += f->websocket().size();
  }
  std::vector<Frame> take() {
    std::vector<Frame> out(frames_.begin() + static_cast<std::ptrdiff_t>(head_), frames_.end());
    clear();
    return out;
  }
  void clear() {
    frames_.clear();
    frames_.shrink_to_fit();
    head_ = 0;
    bytes_ = 0;
  }
  std::string join() const {
    std::vector<std::string_view> views;
    views.reserve(size());
    for (std::size_t i = head_; i < frames_.size(); ++i) views.emplace_back(frames_[i]->packet());
    return engineio::encode_payload(views);
  }

 private:
  std::vector<Frame> frames_;
  std::size_t head_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

// ---------------------------------------------------------------- WebSocket

class EngineSession;
using UpgradeRequest = bhttp::request<bhttp::empty_body>;

namespace {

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

bool is_websocket_upgrade(const UpgradeRequest& req) {
  return has_token(req[bhttp::field::upgrade], "websocket") && has_token(req[bhttp::field::connection], "upgrade");
}

// The answer to an upgrade request: 101 with the accept key, or a refusal.
bool handshake_answer(const UpgradeRequest& req, std::string& answer) {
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

}  // namespace

// One WebSocket: the transport of a session, or a probe that may become it.
// Lives on its session's home thread. Frames go out one after the other from
// its queue, each written as it was encoded, once for every recipient; reads
// reassemble the client's frames and pass each message to the session. Reads
// and writes are plain completion handlers: an idle connection holds its
// socket, a small read buffer and one pending read.
class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  // `early`: bytes the client sent past its upgrade request.
  WsConn(tcp::socket socket, const EngineOptions& options, std::string early)
      : socket_(std::move(socket)), options_(options), reader_(options.max_payload), early_(std::move(early)) {}

  asio::any_io_executor executor() { return socket_.get_executor(); }

  // Answers the upgrade request, then calls done(accepted).
  template <class F>
  void accept(const UpgradeRequest& request, F done) {
    auto answer = std::make_shared<std::string>();
    const bool ok = handshake_answer(request, *answer);
    asio::async_write(socket_, asio::buffer(*answer), [self = shared_from_this(), answer, ok, done = std::move(done)](
                                                          beast::error_code ec, std::size_t) mutable {
      if (!ok || ec) self->terminate();
      done(ok && !ec);
    });
  }

  // Queues a packet; false when the queue has outgrown its bound.
  bool send(const Frame& frame) {
    if (phase_ != Phase::open) return true;
    bool within = queue_.push(frame, options_);
    if (!writing_) write_next();
    return within;
  }

  // Sends what is queued, then the close frame, and ends the connection.
  void close_after_flush() { begin_close(ws::kCloseNormal, false); }

  // Ends the connection at once, unless its close frame is already on its
  // way (it then ends within the linger).
  void close_now() {
    if (phase_ == Phase::open) terminate();
  }

  // Reads until the connection ends, handing each message to the session.
  void read(std::shared_ptr<EngineSession> session);

 private:
  enum class Phase { open, closing, closed };

  void on_read(std::shared_ptr<EngineSession> session, char* buffer, beast::error_code ec, std::size_t n);
  void consume(const std::shared_ptr<EngineSession>& session, std::string_view bytes);
  void notify_closed(const std::shared_ptr<EngineSession>& session);

  // Our close frame goes out after what is queued (or instead of it).
  void begin_close(std::uint16_t code, bool drop_waiting) {
    if (phase_ != Phase::open) return;
    phase_ = Phase::closing;
    if (drop_waiting) queue_.drop_waiting(writing_);
    queue_.push_unbounded(FrameData::framed(ws::encode_close(code)));
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()->websocket().data(), queue_.front()->websocket().size()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
  }

  void on_written(beast::error_code ec) {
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
  void close_frame_sent() {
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

  void terminate() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    queue_.clear();
    linger_.reset();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  const EngineOptions& options_;
  ws::FrameReader reader_;
  std::string early_;
  FrameQueue queue_;
  std::array<char, 256> chunk_{};      // messages in are short: pongs and events
  std::unique_ptr<char[]> large_;      // for the payload of a long frame, while it lasts
  std::unique_ptr<asio::steady_timer> linger_;
  Phase phase_ = Phase::open;
  bool writing_ = false;
  bool peer_closed_ = false;
  bool notified_ = false;
};

// ---------------------------------------------------------------- sessions

struct EngineServer::Impl {
  IoContext& loop;
  EngineListener& listener;
  EngineOptions options;
  mutable std::mutex mutex;
  std::unordered_map<std::string, SessionPtr> sessions;

  Impl(IoContext& l, EngineListener& li, EngineOptions o) : loop(l), listener(li), options(std::move(o)) {}

  SessionPtr find(const std::string& sid) const {
    std::lock_guard lock(mutex);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
  }
  SessionPtr create(const asio::any_io_executor& home, bool websocket);
  void forget(const std::string& sid) {
    std::lock_guard lock(mutex);
    sessions.erase(sid);
  }

  void report_open(SessionPtr s, Handshake h) {
    asio::post(loop, [this, s = std::move(s), h = std::move(h)]() mutable { listener.on_open(s, std::move(h)); });
  }
  void report_message(SessionPtr s, std::string data, bool binary) {
    asio::post(loop, [this, s = std::move(s), data = std::move(data), binary]() mutable {
      listener.on_message(s, std::move(data), binary);
    });
  }
  void report_close(SessionPtr s, std::string reason) {
    asio::post(loop, [this, s = std::move(s), reason = std::move(reason)] { listener.on_close(s, reason); });
  }

  bool origin_allowed(const http::Request& req) const {
    auto origin = req.header("origin");
    if (!origin) return true;
    for (const auto& allowed : options.cors_origins)
      if (allowed == "*" || allowed == *origin) return true;
    auto host = req.header("host");
    return host && (*origin == "http://" + *host || *origin == "https://" + *host);
  }
};

class EngineSession : public std::enable_shared_from_this<EngineSession> {
 public:
  enum class State { open, closing, closed };  // closing: the last polling packets wait for their GET

  EngineSession(EngineServer::Impl& server, std::string sid, asio::any_io_executor home, bool websocket)
      : server_(server), sid_(std::move(sid)), home_(std::move(home)), ping_timer_(home_) {
    if (!websocket) polling_ = std::make_shared<Polling>(home_);
  }

  const std::string& sid() const { return sid_; }
  const asio::any_io_executor& home() const { return home_; }

  // ---- everything below runs on the home thread

  // A direct WebSocket session: the OPEN packet is its first message.
  void attach_websocket(std::shared_ptr<WsConn> conn) {
    ws_ = std::move(conn);
    ws_->send(make_frame(engineio::encode_open(open_data(false))));
    schedule_ping();
  }

  // A polling session: the OPEN packet answers the handshake.
  std::string start_polling() {
    schedule_ping();
    return engineio::encode_open(open_data(true));
  }

  void send(const Frame& frame) {
    if (state_ != State::open) return;
    if (ws_) {
      if (!ws_->send(frame)) close("slow client", false);
      return;
    }
    if (!polling_->queue.push(frame, server_.options)) {
      close("slow client", false);
      return;
    }
    if (polling_->waiting) polling_->wake.cancel();
  }

  // flush: what is queued still goes out before the close.
  void close(std::string_view reason, bool flush) {
    if (state_ != State::open) return;
    reason_ = reason;
    if (ws_) {
      if (flush) ws_->close_after_flush();
      else ws_->close_now();
      finish();
      return;
    }
    auto& p = *polling_;
    if (!flush) p.queue.clear();
    p.queue.push(close_frame(), server_.options);
    if (p.waiting) {
      p.wake.cancel();  // the waiting GET takes the close packet
    } else if (flush) {
      state_ = State::closing;  // the next GET takes it, if it comes soon
      auto gen = ++timer_generation_;
      ping_timer_.expires_after(kCloseLinger);
      ping_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
        if (!ec && gen == self->timer_generation_) self->finish();
      });
      return;
    }
    finish();
  }

  // A polling GET: the packets queued, waiting for some when there are none.
  asio::awaitable<Reply> poll() {
    auto self = shared_from_this();
    auto p = polling_;
    if (!p) co_return error_reply(ErrorCode::bad_request);  // the session has moved to WebSocket
    if (state_ == State::closed) co_return error_reply(ErrorCode::unknown_sid);
    if (p->waiting) {
      close("transport error", false);  // two GETs at once
      co_return error_reply(ErrorCode::bad_request);
    }
    if (p->queue.empty()) {
      if (p->upgrading) co_return text_reply("6");
      p->waiting = true;
      p->wake.expires_after(server_.options.ping_interval + server_.options.ping_timeout);
      co_await p->wake.async_wait(as_tuple_awaitable);
      p->waiting = false;
      if (p->queue.empty()) co_return text_reply("6");  // a probe began, the session moved, or nothing came
    }
    std::string body = p->queue.join();
    p->queue.clear();
    if (state_ == State::closing) finish();
    co_return text_reply(std::move(body));
  }

  // A polling POST: the packets of its body.
  asio::awaitable<Reply> receive(std::string body) { co_return take_packets(body); }

  Reply take_packets(const std::string& body) {
    if (!polling_) return error_reply(ErrorCode::bad_request);
    if (state_ == State::closed) return error_reply(ErrorCode::unknown_sid);
    if (state_ == State::closing) return text_reply("ok");
    auto packets = engineio::decode_payload(body);
    if (!packets) {
      close("parse error", false);
      return error_reply(ErrorCode::bad_request);
    }
    for (auto& packet : *packets) {
      if (state_ != State::open) break;
      on_packet(std::move(packet));
    }
    Reply r = text_reply("ok");
    r.content_type = "text/html";
    return r;
  }

  // Whether a WebSocket may start probing for this session.
  bool can_probe() const { return state_ == State::open && polling_ && !probe_; }

  bool begin_probe(std::shared_ptr<WsConn> conn) {
    if (!can_probe()) return false;
    probe_ = std::make_unique<Probe>(std::move(conn), home_);
    probe_->timer.expires_after(server_.options.upgrade_timeout);
    probe_->timer.async_wait([self = shared_from_this(), conn = probe_->conn.get()](beast::error_code ec) {
      if (!ec && self->probe_ && self->probe_->conn.get() == conn) self->cancel_probe();
    });
    return true;
  }

  void on_ws_message(WsConn* conn, std::string data, bool binary) {
    if (state_ != State::open) return;
    if (probe_ && conn == probe_->conn.get()) {
      on_probe_message(data, binary);
      return;
    }
    if (conn != ws_.get()) return;
    if (binary) {
      on_packet(engineio::Packet{PacketType::message, std::move(data), true});
      return;
    }
    auto packet = engineio::decode_packet(data);
    if (!packet) {
      close("parse error", false);
      return;
    }
    on_packet(std::move(*packet));
  }

  void on_ws_closed(WsConn* conn) {
    if (probe_ && conn == probe_->conn.get()) cancel_probe();
    else if (conn == ws_.get()) close("transport close", false);
  }

 private:
  struct Polling {
    explicit Polling(const asio::any_io_executor& ex) : wake(ex) {}
    FrameQueue queue;
    asio::steady_timer wake;  // a waiting GET sleeps on it
    bool waiting = false;
    bool upgrading = false;  // a probe was answered: GETs get a noop so that the client can pause
  };
  struct Probe {
    Probe(std::shared_ptr<WsConn> c, const asio::any_io_executor& ex) : conn(std::move(c)), timer(ex) {}
    std::shared_ptr<WsConn> conn;
    asio::steady_timer timer;
  };

  engineio::OpenData open_data(bool polling) const {
    const auto& o = server_.options;
    return {sid_, polling, o.ping_interval.count(), o.ping_timeout.count(), static_cast<std::int64_t>(o.max_payload)};
  }

  void on_packet(engineio::Packet packet) {
    switch (packet.type) {
      case PacketType::message:
        server_.report_message(shared_from_this(), std::move(packet.data), packet.binary);
        break;
      case PacketType::pong:
        if (awaiting_pong_) {
          awaiting_pong_ = false;
          schedule_ping();
        }
        break;
      case PacketType::close:
        close("transport close", false);
        break;
      case PacketType::ping:  // the server pings, never the client
        close("transport error", false);
        break;
      case PacketType::open:
      case PacketType::upgrade:
      case PacketType::noop:
        break;
    }
  }

  void on_probe_message(const std::string& data, bool binary) {
    if (!binary && data == "2probe") {
      probe_->conn->send(probe_reply_frame());
      polling_->upgrading = true;
      if (polling_->waiting) polling_->wake.cancel();  // it answers a noop
    } else if (!binary && data == "5" && polling_->upgrading) {
      complete_upgrade();
    } else {
      cancel_probe();
    }
  }

  // The client has paused polling and sent "5": the WebSocket carries the
  // session from now on, starting with what polling had not delivered.
  void complete_upgrade() {
    ws_ = std::move(probe_->conn);
    probe_.reset();
    auto polling = std::move(polling_);
    for (const auto& frame : polling->queue.take()) ws_->send(frame);
    if (polling->waiting) polling->wake.cancel();
  }

  void cancel_probe() {
    if (!probe_) return;
    auto conn = std::move(probe_->conn);
    probe_.reset();
    conn->close_now();
    if (polling_) polling_->upgrading = false;
  }

  void schedule_ping() {
    auto gen = ++timer_generation_;
    ping_timer_.expires_after(server_.options.ping_interval);
    ping_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timer_generation_) self->on_ping_due();
    });
  }

  void on_ping_due() {
    if (state_ != State::open) return;
    awaiting_pong_ = true;
    send(ping_frame());
    if (state_ != State::open) return;
    auto gen = ++timer_generation_;
    ping_timer_.expires_after(server_.options.ping_timeout);
    ping_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timer_generation_ && self->awaiting_pong_) self->close("ping timeout", false);
    });
  }

  void finish() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    ++timer_generation_;
    ping_timer_.cancel();
    cancel_probe();
    server_.forget(sid_);
    server_.report_close(shared_from_this(), reason_.empty() ? "server disconnect" : reason_);
  }

  EngineServer::Impl& server_;
  const std::string sid_;
  const asio::any_io_executor home_;
  State state_ = State::open;
  std::string reason_;
  asio::steady_timer ping_timer_;  // the ping clock, then the linger of a closing session
  std::uint32_t timer_generation_ = 0;
  bool awaiting_pong_ = false;
  std::shared_ptr<Polling> polling_;  // while polling carries the session
  std::shared_ptr<WsConn> ws_;        // once a WebSocket carries it
  std::unique_ptr<Probe> probe_;      // a WebSocket on trial
};

void WsConn::read(std::shared_ptr<EngineSession> session) {
  if (!early_.empty()) {
    std::string early = std::move(early_);
    early_ = std::string();
    consume(session, early);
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
  consume(session, std::string_view(buffer, n));
  read(std::move(session));
}

// What the client's bytes amount to. Once the client has closed or broken
// the protocol, what it still sends is read and dropped until it goes.
void WsConn::consume(const std::shared_ptr<EngineSession>& session, std::string_view bytes) {
  while (auto event = reader_.next(bytes)) {
    switch (event->kind) {
      case ws::Event::Kind::message:
        if (phase_ == Phase::open) session->on_ws_message(this, std::move(event->data), event->binary);
        break;
      case ws::Event::Kind::ping:
        if (phase_ == Phase::open) {
          queue_.push_unbounded(FrameData::framed(ws::encode_frame(ws::Opcode::pong, event->data)));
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
  }
}

void WsConn::notify_closed(const std::shared_ptr<EngineSession>& session) {
  if (notified_) return;
  notified_ = true;
  session->on_ws_closed(this);
}

SessionPtr EngineServer::Impl::create(const asio::any_io_executor& home, bool websocket) {
  for (;;) {
    auto sid = random_token(15);
    std::lock_guard lock(mutex);
    if (sessions.count(sid)) continue;
    auto session = std::make_shared<EngineSession>(*this, sid, home, websocket);
    sessions.emplace(std::move(sid), session);
    return session;
  }
}

// ---------------------------------------------------------------- endpoint

namespace {

using SessionImpl = EngineServer::Impl;

struct Body {
  bool ok = false;
  bool too_large = false;
  std::string text;
};

asio::awaitable<Body> read_body(http::TcpStream& stream, beast::flat_buffer& buffer, http::HeaderParser& head,
                                std::size_t limit) {
  Body body;
  if (head.is_done()) {
    body.ok = true;
    co_return body;
  }
  // A body announced larger than a session takes is refused. Unless it is
  // far larger, it is read and dropped, so that the client reads the refusal
  // rather than a reset.
  if (head.content_length() && *head.content_length() > limit) {
    body.too_large = true;
    if (*head.content_length() > 8 * static_cast<std::uint64_t>(limit)) co_return body;
    bhttp::request_parser<bhttp::buffer_body> drain(std::move(head));
    std::array<char, 16384> scratch;
    while (!drain.is_done()) {
      drain.get().body().data = scratch.data();
      drain.get().body().size = scratch.size();
      stream.expires_after(kIoTimeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, drain, as_tuple_awaitable);
      (void)n;
      if (ec && ec != bhttp::error::need_buffer) co_return body;
    }
    body.ok = true;  // read, though not kept
    co_return body;
  }
  bhttp::request_parser<bhttp::string_body> parser(std::move(head));
  parser.body_limit(limit);
  stream.expires_after(kIoTimeout);
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_tuple_awaitable);
  (void)n;
  if (ec) {
    body.too_large = ec == bhttp::error::body_limit;
    co_return body;
  }
  body.ok = true;
  body.text = std::move(parser.get().body());
  co_return body;
}

Handshake handshake_of(const http::Request& req) { return Handshake{req.peer_ip, req.headers}; }

// A direct WebSocket session: accept, OPEN, then read until the end. Runs on
// the connection's thread, which becomes the session's home.
void start_websocket(SessionImpl& server, tcp::socket socket, const UpgradeRequest& request, std::string early,
                     Handshake handshake) {
  auto conn = std::make_shared<WsConn>(std::move(socket), server.options, std::move(early));
  conn->accept(request, [&server, conn, handshake = std::move(handshake)](bool accepted) mutable {
    if (!accepted) return;
    auto session = server.create(conn->executor(), true);
    session->attach_websocket(conn);
    server.report_open(session, std::move(handshake));
    conn->read(session);
  });
}

// A socket taken off one thread's I/O context, to be given to another's.
struct DetachedSocket {
  tcp::socket::native_handle_type fd = -1;
  tcp protocol = tcp::v4();
};

DetachedSocket detach(tcp::socket& socket) {
  DetachedSocket d;
  beast::error_code ec;
  d.protocol = socket.local_endpoint(ec).protocol();
  if (!ec) d.fd = socket.release(ec);
  if (ec) d.fd = -1;
  return d;
}

asio::awaitable<void> refuse_upgrade(tcp::socket socket, unsigned version) {
  Reply refusal = error_reply(ErrorCode::bad_request);
  co_await write_reply(socket, refusal, version, false);
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// A WebSocket offered to a polling session. Runs on the session's home,
// where the socket is brought.
void start_probe(SessionImpl& server, const SessionPtr& session, DetachedSocket detached,
                 const UpgradeRequest& request, std::string early) {
  if (detached.fd < 0) return;
  tcp::socket socket(session->home());
  beast::error_code ec;
  socket.assign(detached.protocol, detached.fd, ec);
  if (ec) {
    ::close(detached.fd);
    return;
  }
  if (!session->can_probe()) {
    asio::co_spawn(session->home(), refuse_upgrade(std::move(socket), request.version()), asio::detached);
    return;
  }
  auto conn = std::make_shared<WsConn>(std::move(socket), server.options, std::move(early));
  conn->accept(request, [conn, session](bool accepted) {
    if (!accepted) return;
    if (!session->begin_probe(conn)) {
      conn->close_now();
      return;
    }
    conn->read(session);
  });
}

// One request under /socket.io, from its head to the answer written.
class Exchange {
 public:
  Exchange(SessionImpl& server, http::TcpStream& stream, beast::flat_buffer& buffer, http::HeaderParser& parser,
           http::Request& req)
      : server_(server),
        stream_(stream),
        buffer_(buffer),
        parser_(parser),
        req_(req),
        version_(parser.get().version()),
        keep_alive_(parser.get().keep_alive()),
        body_read_(parser.is_done()) {}

  // True when the connection may carry further requests.
  asio::awaitable<bool> run() {
    Reply reply = co_await answer();
    if (handed_over_) co_return false;
    co_return co_await write(reply);
  }

 private:
  // The answer to the request, or nothing when a WebSocket took the
  // connection over (handed_over_).
  asio::awaitable<Reply> answer() {
    const bool is_upgrade = is_websocket_upgrade(parser_.get());  // before a body read moves the parser
    if (req_.path != "/socket.io/" && req_.path != "/socket.io") {
      co_await take_body();
      co_return Reply{404, "application/json", "{\"detail\":\"Not Found\"}", {}};
    }
    if (req_.method == "OPTIONS") {  // CORS preflight
      co_await take_body();
      if (!server_.origin_allowed(req_)) co_return error_reply(ErrorCode::forbidden);
      Reply r{204, "", "", {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}, {"Access-Control-Max-Age", "86400"}}};
      if (auto h = req_.header("access-control-request-headers")) r.headers.emplace_back("Access-Control-Allow-Headers", *h);
      co_return r;
    }

    auto transport = req_.query("transport");
    const bool websocket_wanted = transport == "websocket";
    if (!websocket_wanted) co_await take_body();
    if (too_large_ && req_.method != "POST") co_return Reply{413, "text/plain; charset=UTF-8", "Payload Too Large", {}};
    if (!transport || (*transport != "polling" && *transport != "websocket"))
      co_return error_reply(ErrorCode::unknown_transport);
    if (!server_.origin_allowed(req_)) co_return error_reply(ErrorCode::forbidden);
    auto sid = req_.query("sid");

    if (!sid) {  // a handshake
      if (req_.method != "GET") co_return error_reply(ErrorCode::bad_handshake_method);
      if (req_.query("EIO") != "4") co_return error_reply(ErrorCode::unsupported_protocol);
      if (websocket_wanted) {
        if (!is_upgrade) co_return error_reply(ErrorCode::bad_request);
        auto handshake = handshake_of(req_);
        start_websocket(server_, stream_.release_socket(), parser_.get(), take_early_bytes(), std::move(handshake));
        handed_over_ = true;
        co_return Reply{};
      }
      auto session = server_.create(stream_.get_executor(), false);
      Reply r = text_reply(session->start_polling());
      server_.report_open(session, handshake_of(req_));
      co_return r;
    }

    auto session = server_.find(*sid);
    if (!session) co_return error_reply(ErrorCode::unknown_sid);

    if (websocket_wanted) {  // an upgrade from polling
      if (!is_upgrade) co_return error_reply(ErrorCode::bad_request);
      tcp::socket socket = stream_.release_socket();
      asio::post(session->home(), [&server = server_, session, detached = detach(socket), request = parser_.release(),
                                   early = take_early_bytes()]() mutable {
        start_probe(server, session, detached, request, std::move(early));
      });
      handed_over_ = true;
      co_return Reply{};
    }

    if (req_.method == "GET") co_return co_await asio::co_spawn(session->home(), session->poll(), asio::use_awaitable);
    if (req_.method == "POST") {
      if (too_large_) {
        // more than a session may be sent at once: it ends here
        asio::post(session->home(), [session] { session->close("transport error", false); });
        co_return Reply{413, "text/plain; charset=UTF-8", "Payload Too Large", {}};
      }
      if (!body_read_) co_return Reply{400, "text/plain; charset=UTF-8", "Bad Request", {}};
      co_return co_await asio::co_spawn(session->home(), session->receive(std::move(body_)), asio::use_awaitable);
    }
    co_return error_reply(ErrorCode::bad_request);
  }

  // What the client sent past its upgrade request: the WebSocket's first bytes.
  std::string take_early_bytes() {
    std::string early = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    return early;
  }

  // Reads the body of the request, up to the largest payload.
  asio::awaitable<void> take_body() {
    if (body_read_) co_return;
    Body body = co_await read_body(stream_, buffer_, parser_, server_.options.max_payload);
    body_read_ = body.ok;
    too_large_ = body.too_large;
    body_ = std::move(body.text);
  }

  asio::awaitable<bool> write(Reply& reply) {
    if (auto origin = req_.header("origin"); origin && server_.origin_allowed(req_)) {
      reply.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      reply.headers.emplace_back("Access-Control-Allow-Credentials", "true");
      reply.headers.emplace_back("Vary", "Origin");
    }
    // a body left unread cannot be told from the next request
    const bool reusable = keep_alive_ && body_read_;
    stream_.expires_after(kIoTimeout);
    bool ok = co_await write_reply(stream_, reply, version_, reusable);
    if (ok && !reusable) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    co_return ok && reusable;
  }

  SessionImpl& server_;
  http::TcpStream& stream_;
  beast::flat_buffer& buffer_;
  http::HeaderParser& parser_;
  http::Request& req_;
  const unsigned version_;
  const bool keep_alive_;
  bool body_read_;  // the parser moves into a body parser when a body is read
  bool too_large_ = false;
  bool handed_over_ = false;
  std::string body_;
};

class Endpoint final : public http::RawEndpoint {
 public:
  explicit Endpoint(std::shared_ptr<SessionImpl> server) : server_(std::move(server)) {}

  asio::awaitable<bool> serve(http::TcpStream& stream, beast::flat_buffer& buffer, http::HeaderParser& parser,
                              http::Request& req) override {
    Exchange exchange(*server_, stream, buffer, parser, req);
    co_return co_await exchange.run();
  }

 private:
  std::shared_ptr<SessionImpl> server_;
};

}  // namespace

// ---------------------------------------------------------------- audiences

class Audience {
 public:
  struct Group {
    asio::any_io_executor home;
    std::vector<SessionPtr> members;
  };
  std::vector<Group> groups;
};

EngineServer::EngineServer(IoContext& loop, EngineListener& listener, EngineOptions options)
    : impl_(std::make_shared<Impl>(loop, listener, std::move(options))) {}

EngineServer::~EngineServer() = default;

std::shared_ptr<http::RawEndpoint> EngineServer::endpoint() { return std::make_shared<Endpoint>(impl_); }

void EngineServer::send(const SessionPtr& session, Frame frame) {
  asio::post(session->home(), [session, frame = std::move(frame)] { session->send(frame); });
}

AudiencePtr EngineServer::make_audience(const std::vector<SessionPtr>& sessions) {
  auto audience = std::make_shared<Audience>();
  std::vector<const asio::execution_context*> contexts;
  for (const auto& s : sessions) {
    const asio::execution_context* ctx = &asio::query(s->home(), asio::execution::context);
    auto it = std::find(contexts.begin(), contexts.end(), ctx);
    if (it == contexts.end()) {
      contexts.push_back(ctx);
      audience->groups.push_back({s->home(), {}});
      it = contexts.end() - 1;
    }
    audience->groups[static_cast<std::size_t>(it - contexts.begin())].members.push_back(s);
  }
  return audience;
}

void EngineServer::deliver(const AudiencePtr& audience, Frame frame) {
  for (std::size_t i = 0; i < audience->groups.size(); ++i) {
    asio::post(audience->groups[i].home, [audience, i, frame] {
      for (const auto& s : audience->groups[i].members) s->send(frame);
    });
  }
}

void EngineServer::close(const SessionPtr& session) {
  asio::post(session->home(), [session] { session->close("server disconnect", true); });
}

void EngineServer::drop_sessions() {
  std::unordered_map<std::string, SessionPtr> dropped;
  {
    std::lock_guard lock(impl_->mutex);
    dropped.swap(impl_->sessions);
  }
}

std::size_t EngineServer::session_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions.size();
}

}  // namespace ombrix::hub
