#include "hub/engineio_endpoint.hpp"

#include "http/raw_endpoint.hpp"
#include "hub/engineio_session.hpp"
#include "hub/websocket_connection.hpp"
#include "platform/network.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>

namespace ombrix::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(30);  // writing an HTTP answer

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

// Whether the request's Origin may talk to the endpoint: none given, one of
// the accepted origins ("*" accepts all), or the server's own.
bool origin_allowed(const EngineOptions& options, const http::Request& req) {
  auto origin = req.header("origin");
  if (!origin) return true;
  for (const auto& allowed : options.cors_origins)
    if (allowed == "*" || allowed == *origin) return true;
  auto host = req.header("host");
  return host && (*origin == "http://" + *host || *origin == "https://" + *host);
}

// ---- the request's body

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

// ---- the hand-over of sockets

// A direct WebSocket session: accept, OPEN, then read until the end. Runs on
// the connection's thread, which becomes the session's home.
void start_websocket(SessionTable& server, tcp::socket socket, const UpgradeRequest& request, std::string early,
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

// A socket on its way to a session's home thread. Within one I/O context it
// moves as it is; to another's, as its native handle taken off the first
// context. Windows cannot take a socket off its context (a socket stays tied
// to one completion port for its life), so there it never leaves its own:
// the network runs on one thread (platform::sockets_move_between_contexts).
struct SocketInTransit {
  std::optional<tcp::socket> socket;                    // staying in its context
  std::optional<tcp::socket::native_handle_type> fd;  // taken off it; nothing when it could not be
  tcp protocol = tcp::v4();
};

bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

SocketInTransit send_off(tcp::socket socket, const asio::any_io_executor& home) {
  SocketInTransit t;
  if (same_context(socket.get_executor(), home)) {
    t.socket.emplace(std::move(socket));
    return t;
  }
  beast::error_code ec;
  t.protocol = socket.local_endpoint(ec).protocol();
  if (ec) return t;
  auto fd = socket.release(ec);
  if (!ec) t.fd = fd;
  return t;
}

// On the home thread: the socket again, or nothing (then it is closed).
std::optional<tcp::socket> arrive(SocketInTransit& t, const asio::any_io_executor& home) {
  if (t.socket) return std::move(t.socket);
  if (!t.fd) return std::nullopt;
  tcp::socket socket(home);
  beast::error_code ec;
  socket.assign(t.protocol, *t.fd, ec);
  if (ec) {
    platform::close_socket(static_cast<platform::NativeSocket>(*t.fd));
    return std::nullopt;
  }
  return socket;
}

asio::awaitable<void> refuse_upgrade(tcp::socket socket, unsigned version) {
  Reply refusal = error_reply(ErrorCode::bad_request);
  co_await write_reply(socket, refusal, version, false);
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

// A WebSocket offered to a polling session. Runs on the session's home,
// where the socket is brought.
void start_probe(SessionTable& server, const SessionPtr& session, SocketInTransit transit,
                 const UpgradeRequest& request, std::string early) {
  std::optional<tcp::socket> arrived = arrive(transit, session->home());
  if (!arrived) return;
  tcp::socket socket = std::move(*arrived);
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

// ---- one request

// One request under /socket.io, from its head to the answer written.
class Exchange {
 public:
  Exchange(SessionTable& server, http::TcpStream& stream, beast::flat_buffer& buffer, http::HeaderParser& parser,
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
      if (!origin_allowed(server_.options, req_)) co_return error_reply(ErrorCode::forbidden);
      Reply r{204, "", "", {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}, {"Access-Control-Max-Age", "86400"}}};
      if (auto h = req_.header("access-control-request-headers")) r.headers.emplace_back("Access-Control-Allow-Headers", *h);
      co_return r;
    }

    auto transport = req_.query("transport");
    auto sid = req_.query("sid");
    const bool websocket_wanted = transport == "websocket";
    // the body of a POST to a session is read once the session knows of it (post_to)
    const bool session_post = req_.method == "POST" && transport == "polling" && sid;
    if (!websocket_wanted && !session_post) co_await take_body();
    if (too_large_ && req_.method != "POST") co_return Reply{413, "text/plain; charset=UTF-8", "Payload Too Large", {}};
    if (!transport || (*transport != "polling" && *transport != "websocket"))
      co_return error_reply(ErrorCode::unknown_transport);
    if (!origin_allowed(server_.options, req_)) {
      co_await take_body();
      co_return error_reply(ErrorCode::forbidden);
    }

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
    if (!session) {
      co_await take_body();
      co_return error_reply(ErrorCode::unknown_sid);
    }

    if (websocket_wanted) {  // an upgrade from polling
      if (!is_upgrade) co_return error_reply(ErrorCode::bad_request);
      asio::post(session->home(), [&server = server_, session, transit = send_off(stream_.release_socket(), session->home()),
                                   request = parser_.release(), early = take_early_bytes()]() mutable {
        start_probe(server, session, std::move(transit), request, std::move(early));
      });
      handed_over_ = true;
      co_return Reply{};
    }

    if (req_.method == "GET") co_return co_await asio::co_spawn(session->home(), session->poll(), asio::use_awaitable);
    if (req_.method == "POST") co_return co_await post_to(session);
    co_return error_reply(ErrorCode::bad_request);
  }

  // A polling POST: the session takes it on from its head, then its packets
  // once its body is read. A POST it refuses has its body read all the same,
  // so that the connection can carry the next request.
  asio::awaitable<Reply> post_to(const SessionPtr& session) {
    auto refusal = co_await asio::co_spawn(session->home(), session->begin_receive(), asio::use_awaitable);
    co_await take_body();
    if (refusal) co_return std::move(*refusal);
    if (too_large_ || !body_read_) {
      asio::post(session->home(), [session, too_large = too_large_] {
        session->abandon_receive();
        // more than a session may be sent at once: it ends here
        if (too_large) session->close("transport error", false);
      });
      if (too_large_) co_return Reply{413, "text/plain; charset=UTF-8", "Payload Too Large", {}};
      co_return Reply{400, "text/plain; charset=UTF-8", "Bad Request", {}};
    }
    co_return co_await asio::co_spawn(session->home(), session->receive(std::move(body_)), asio::use_awaitable);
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
    if (auto origin = req_.header("origin"); origin && origin_allowed(server_.options, req_)) {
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

  SessionTable& server_;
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
  explicit Endpoint(std::shared_ptr<SessionTable> server) : server_(std::move(server)) {}

  asio::awaitable<bool> serve(http::TcpStream& stream, beast::flat_buffer& buffer, http::HeaderParser& parser,
                              http::Request& req) override {
    Exchange exchange(*server_, stream, buffer, parser, req);
    co_return co_await exchange.run();
  }

 private:
  std::shared_ptr<SessionTable> server_;
};

}  // namespace

std::shared_ptr<http::RawEndpoint> make_engineio_endpoint(std::shared_ptr<SessionTable> sessions) {
  return std::make_shared<Endpoint>(std::move(sessions));
}

}  // namespace ombrix::hub
