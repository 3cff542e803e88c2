#include "http/server.hpp"

#include "core/config.hpp"
#include "core/logging.hpp"
#include "http/application.hpp"
#include "http/form.hpp"
#include "http/raw_endpoint.hpp"
#include "platform/network.hpp"
#include "platform/socket_send.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace ombrix::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kIoTimeout = std::chrono::seconds(60);
// A form's body is read in pieces of this size (charged to the budget while
// it is read).
constexpr std::size_t kFormReadBuffer = 256 * 1024;
// Left unread, a body up to this size is read and dropped after the answer,
// keeping the connection; a larger one ends it.
constexpr std::uint64_t kCheapSkip = 64 * 1024;
// A connection ended while its client may still send: what arrives is
// dropped for at most this long and this much before the socket closes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::uint64_t kLingerBytes = 1u << 20;

// The network threads: as many as asked (the server's options, else
// OMBRIX_IO_THREADS, for tuning), else half the cores up to four. Where a
// socket cannot move to another thread's I/O context (Windows), one thread
// whatever is asked: the hub hands upgraded connections to their session's
// thread, and there an I/O context's end waits for the work that another
// context's operations hold on it, so that several would wait on each other
// at a stop.
int io_threads(int asked) {
  if (!platform::sockets_move_between_contexts()) return 1;
  if (asked > 0) return asked;
  if (const auto env = process_environment()("OMBRIX_IO_THREADS")) {
    int n = std::atoi(env->c_str());
    if (n > 0) return std::min(n, 64);
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

// Cuts the reading of a body that made no progress for `timeout`: one timer
// for the whole body, re-armed only when it fires, instead of one per read.
// Its handler holds the state it touches, and touches the socket only while
// the reading is still running.
class IdleWatchdog {
 public:
  IdleWatchdog(tcp::socket& socket, std::chrono::steady_clock::duration timeout)
      : state_(std::make_shared<State>(socket, timeout)) {
    arm(state_);
  }
  ~IdleWatchdog() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;

  void progress() { state_->last = std::chrono::steady_clock::now(); }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    State(tcp::socket& s, std::chrono::steady_clock::duration t)
        : timer(s.get_executor()), socket(&s), timeout(t), last(std::chrono::steady_clock::now()) {}
    asio::steady_timer timer;
    tcp::socket* socket;  // null once the reading is over
    std::chrono::steady_clock::duration timeout;
    std::chrono::steady_clock::time_point last;
    bool fired = false;
  };
  static void arm(const std::shared_ptr<State>& state) {
    state->timer.expires_at(state->last + state->timeout);
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec || !state->socket) return;
      if (std::chrono::steady_clock::now() - state->last < state->timeout) return arm(state);
      state->fired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  std::shared_ptr<State> state_;
};

void apply_headers(bhttp::fields& fields, const Response& r) {
  for (const auto& [name, value] : r.headers) fields.insert(name, value);
}

// A body made while it is sent: with its announced length, or else chunked,
// or for an HTTP/1.0 client raw until the connection closes. A source that
// fails, or strays from its announced length, cuts the connection.
asio::awaitable<bool> write_streamed_body(TcpStream& stream, const Response& r, unsigned version, bool keep_alive,
                                          bool& whole) {
  const std::optional<std::uint64_t> length = r.source->length();
  const bool chunked = !length && version >= 11;
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), version};
  apply_headers(res, r);
  res.keep_alive(keep_alive && (chunked || length));
  if (length) res.content_length(*length);
  if (chunked) res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  stream.expires_after(kIoTimeout);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, as_tuple_awaitable);
  (void)hn;
  if (hec) co_return false;
  std::uint64_t written = 0;
  for (;;) {
    std::string piece;
    try {
      piece = co_await r.source->next();
    } catch (const std::exception& e) {
      root_logger()->error("Erreur pendant l'envoi d'un fichier: {}", e.what());
      co_return false;
    }
    if (piece.empty()) break;
    written += piece.size();
    if (length && written > *length) {
      root_logger()->error("Erreur pendant l'envoi d'un fichier: plus de {} octets", *length);
      co_return false;
    }
    stream.expires_after(kIoTimeout);
    if (chunked) {
      auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(piece)), as_tuple_awaitable);
      (void)n;
      if (ec) co_return false;
    } else {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), as_tuple_awaitable);
      (void)n;
      if (ec) co_return false;
    }
  }
  if (length) {
    whole = written == *length;
    if (!whole) root_logger()->error("Erreur pendant l'envoi d'un fichier: {} octets sur {}", written, *length);
    co_return whole && res.keep_alive();
  }
  if (!chunked) {
    whole = true;
    co_return false;  // the end of the body is the end of the connection
  }
  stream.expires_after(kIoTimeout);
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), as_tuple_awaitable);
  (void)n;
  whole = !ec;
  co_return !ec;
}

// The body source is told how its sending ended, whatever ended it.
asio::awaitable<bool> write_streamed(TcpStream& stream, const Response& r, unsigned version, bool keep_alive) {
  bool whole = false;
  bool kept = false;
  try {
    kept = co_await write_streamed_body(stream, r, version, keep_alive, whole);
  } catch (...) {
    r.source->sent(false);
    throw;
  }
  r.source->sent(whole);
  co_return kept;
}

asio::awaitable<bool> write_response(TcpStream& stream, const Response& r, bool head_only, unsigned version,
                                     bool keep_alive) {
  const auto status = static_cast<bhttp::status>(r.status);
  const bool bodiless_status = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  const std::uint64_t size = bodiless_status ? 0 : r.body_size();
  stream.expires_after(kIoTimeout);

  if (r.file && !head_only && !bodiless_status) {
    // Head through Beast, then the file straight from the page cache.
    bhttp::response<bhttp::empty_body> res{status, version};
    apply_headers(res, r);
    res.content_length(size);
    res.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    // Corked, head and file leave in full packets, not a short one first.
    const auto socket = static_cast<platform::NativeSocket>(stream.socket().native_handle());
    platform::set_cork(socket, true);
    auto [ec, _] = co_await bhttp::async_write_header(stream, sr, as_tuple_awaitable);
    bool sent = !ec && co_await platform::send_file(stream.socket(), *r.file->handle, r.file->offset, size, kIoTimeout);
    platform::set_cork(socket, false);
    co_return sent;
  }

  if (r.source && !head_only && !bodiless_status) co_return co_await write_streamed(stream, r, version, keep_alive);

  const char* data = nullptr;
  if (r.shared_body) data = r.shared_body->data() + r.shared_offset;
  else data = r.body.data();
  bhttp::response<bhttp::span_body<const char>> res{status, version};
  apply_headers(res, r);
  if (!bodiless_status && !r.source) res.content_length(size);
  if (!bodiless_status && r.source && r.source->length()) res.content_length(*r.source->length());
  res.keep_alive(keep_alive && !r.source);
  if (!head_only && !bodiless_status) res.body() = {data, static_cast<std::size_t>(size)};
  auto [ec, _] = co_await bhttp::async_write(stream, res, as_tuple_awaitable);
  co_return !ec;
}

asio::awaitable<void> write_error_and_close(TcpStream& stream, int status, std::string_view message) {
  Response r = Response::detail(status, message);
  co_await write_response(stream, r, false, 11, false);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The I/O context of a network thread. The threads' contexts hold one
// another's objects (a polling request waits on a session homed on another
// thread, its answer to be written on its own), so serving ends by shutting
// every one of them down, which drops its handlers, before any is destroyed.
class NetworkContext : public asio::io_context {
 public:
  NetworkContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

}  // namespace

struct HttpServer::Impl {
  IoContext& loop;
  const HttpApplication& app;
  Options options;
  ByteBudget budget;  // of request bodies; before the contexts: their connections hold leases of it
  std::vector<std::unique_ptr<NetworkContext>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::pair<std::string, std::shared_ptr<RawEndpoint>>> raw_endpoints;
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};
  std::size_t next_io = 0;
  std::uint16_t bound_port = 0;

  Impl(IoContext& l, const HttpApplication& a, Options o)
      : loop(l), app(a), options(std::move(o)), budget(options.body_budget) {
    const int n = io_threads(options.io_threads);
    for (int i = 0; i < n; ++i) {
      io.push_back(std::make_unique<NetworkContext>());
      guards.emplace_back(asio::make_work_guard(*io.back()));
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto& ctx = *io[next_io++ % io.size()];
      tcp::socket socket(ctx);
      auto [ec] = co_await acceptor->async_accept(socket, as_tuple_awaitable);
      if (ec == asio::error::operation_aborted || stopping || !acceptor->is_open()) co_return;
      if (ec) {
        // Out of descriptors and the like: breathe, then go on accepting.
        co_await sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      beast::error_code opt_ec;
      socket.set_option(tcp::no_delay(true), opt_ec);
      asio::co_spawn(ctx, session(std::move(socket)), asio::detached);
    }
  }

  RawEndpoint* raw_endpoint_for(std::string_view path) const {
    for (const auto& [prefix, endpoint] : raw_endpoints)
      if (path.substr(0, prefix.size()) == prefix) return endpoint.get();
    return nullptr;
  }

  // A client's broken request body: its fault, not the server's.
  static void log_malformed(const Request& req, const std::string& reason) {
    named_logger("ombrix.http")
        ->warn("Corps de requête mal formé, {} {} ({}): {}", req.method, req.path, req.peer_ip, reason);
  }

  void log_access(const Request& req, int status) {
    if (!options.access_log) return;
    named_logger("ombrix.access")
        ->info("{}:{} - \"{} {} HTTP/1.1\" {}", req.peer_ip, req.peer_port, req.method, req.target, status);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    TcpStream stream(std::move(socket));
    beast::flat_buffer buffer;
    std::string peer_ip = "127.0.0.1";
    std::uint16_t peer_port = 0;
    {
      beast::error_code ec;
      auto ep = stream.socket().remote_endpoint(ec);
      if (!ec) {
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
          addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
        peer_ip = addr.to_string();
        peer_port = ep.port();
      }
    }

    while (!stopping) {
      HeaderParser head;
      head.header_limit(static_cast<std::uint32_t>(options.header_limit));
      head.body_limit(boost::none);  // each route's own limit applies once it is known
      stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, head, as_tuple_awaitable);
      (void)n;
      if (ec) {
        if (ec == bhttp::error::header_limit) co_await write_error_and_close(stream, 431, "Request Header Fields Too Large");
        else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
          co_await write_error_and_close(stream, 400, "Bad Request");
        co_return;
      }

      Request req;
      const auto& h = head.get();
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      req.peer_ip = peer_ip;
      req.peer_port = peer_port;
      for (const auto& field : h) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (!set_target(req, req.target)) {
        co_await write_error_and_close(stream, 400, "Bad Request");
        co_return;
      }
      const unsigned version = h.version();
      bool keep_alive = h.keep_alive();
      const bool head_only = req.method == "HEAD";

      if (RawEndpoint* endpoint = raw_endpoint_for(req.path)) {
        bool reusable = co_await endpoint->serve(stream, buffer, head, req);
        if (!reusable) co_return;
        continue;
      }

      Response response;
      std::optional<std::uint64_t> unread{0};  // body bytes left unread; nothing: unknown
      ByteBudget::Lease share;                 // the memory the body holds until answered
      std::string_view rest;
      if (const StaticFolder* folder = app.static_folder_for(req.path, rest)) {
        // Static requests carry no body as a rule; one that does is skipped.
        response = folder->serve(req, rest);
        if (!co_await skip_unwanted_body(stream, buffer, head, req, response, keep_alive, unread)) co_return;
      } else if (head.is_done()) {
        response = co_await run_in_loop(req);
      } else {
        // The loop decides first (ban, guards, route), so that nothing is read,
        // let alone written to disk, for a request that is refused.
        HttpApplication::Admission admitted = co_await admit_in_loop(req);
        const bool expects_continue = beast::iequals(h[bhttp::field::expect], "100-continue");
        if (admitted.refusal) {
          response = std::move(*admitted.refusal);
          if (expects_continue) {
            keep_alive = false;  // its body may never come
            unread = unread_body(head);
          } else if (!co_await skip_unwanted_body(stream, buffer, head, req, response, keep_alive, unread)) {
            co_return;
          }
        } else {
          const Route& route = *admitted.route;
          if (expects_continue) {
            bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, version};
            auto [cec, cn] = co_await bhttp::async_write(stream, go, as_tuple_awaitable);
            (void)cn;
            if (cec) co_return;
          }
          // (Not a conditional expression: GCC 12 destroys a co_await's
          // temporary in one twice.)
          BodyRead got;
          if (route.body.form) got = co_await read_form(stream, buffer, head, *route.body.form, req, share);
          else got = co_await read_buffered(stream, buffer, head, route.body.limit, req, share);
          unread = got.unread;
          switch (got.end) {
            case BodyEnd::read:
              response = co_await answer_in_loop(route, req);
              break;
            case BodyEnd::dropped:
              named_logger("ombrix.http")
                  ->info("Connexion interrompue pendant l'envoi de {} {} ({})", req.method, req.path, req.peer_ip);
              co_return;
            case BodyEnd::malformed:
              log_malformed(req, got.reason);
              response = Response::detail(400, "Bad Request");
              break;
            case BodyEnd::too_large:
              response = Response::detail(413, "Request Entity Too Large");
              break;
            case BodyEnd::no_budget:
              named_logger("ombrix.http")
                  ->warn("Mémoire des requêtes épuisée, {} {} ({}) refusée", req.method, req.path, req.peer_ip);
              response = Response::detail(503, "Service Unavailable");
              response.set_header("Retry-After", "1");
              break;
          }
        }
      }
      req.form_data.reset();  // a file the handler did not take goes now
      // What is left of the body is read and dropped when it is small; a
      // larger rest ends the connection with the answer.
      if (unread != std::uint64_t{0} && !(unread && *unread <= kCheapSkip)) keep_alive = false;
      log_access(req, response.status);
      if (!co_await write_response(stream, response, head_only, version, keep_alive && !stopping)) co_return;
      if (keep_alive && unread != std::uint64_t{0} && !co_await discard(stream, buffer, *unread)) co_return;
      if (!keep_alive) {
        if (unread != std::uint64_t{0}) co_await linger_and_close(stream);
        else {
          beast::error_code sec;
          stream.socket().shutdown(tcp::socket::shutdown_send, sec);
        }
        co_return;
      }
    }
  }

  // Body bytes of this request not taken from the connection yet (what came
  // with the head counts as not taken): its announced length; nothing when
  // it cannot be told (chunked).
  static std::optional<std::uint64_t> unread_body(const HeaderParser& head) {
    if (head.is_done()) return 0;
    if (head.chunked() || !head.content_length()) return std::nullopt;
    return *head.content_length();
  }

  // A body that no route reads (a refusal, a static file): read and dropped
  // before the answer when it is small, so that the connection can carry the
  // next request, and a malformed one is answered 400; a larger one is left
  // unread and ends the connection with the answer. False when the
  // connection failed.
  static asio::awaitable<bool> skip_unwanted_body(TcpStream& stream, beast::flat_buffer& buffer, HeaderParser& head,
                                                  const Request& req, Response& response, bool& keep_alive,
                                                  std::optional<std::uint64_t>& unread) {
    if (head.is_done()) co_return true;
    if (head.content_length() && *head.content_length() > kCheapSkip) {
      keep_alive = false;
      unread = *head.content_length();
      co_return true;
    }
    bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
    parser.body_limit(kCheapSkip);
    char sink[16 * 1024];
    while (!parser.is_done()) {
      parser.get().body().data = sink;
      parser.get().body().size = sizeof sink;
      stream.expires_after(kIoTimeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, as_tuple_awaitable);
      (void)n;
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::body_limit) {  // a long chunked body
        keep_alive = false;
        unread = std::nullopt;
        co_return true;
      }
      if (ec) {
        BodyRead failed = failed_read(ec);
        if (failed.end != BodyEnd::malformed) co_return false;
        log_malformed(req, failed.reason);
        response = Response::detail(400, "Bad Request");
        keep_alive = false;
        unread = std::nullopt;
        co_return true;
      }
    }
    unread = 0;
    co_return true;
  }

  // Reads and drops `n` bytes of the connection (what came with the head
  // first). False when the connection failed.
  static asio::awaitable<bool> discard(TcpStream& stream, beast::flat_buffer& buffer, std::uint64_t n) {
    const std::uint64_t held = std::min<std::uint64_t>(n, buffer.size());
    buffer.consume(static_cast<std::size_t>(held));
    n -= held;
    char sink[16 * 1024];
    while (n > 0) {
      stream.expires_after(kIoTimeout);
      auto [ec, got] = co_await stream.async_read_some(
          asio::buffer(sink, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof sink))), as_tuple_awaitable);
      if (ec) co_return false;
      n -= got;
    }
    co_return true;
  }

  // Ends a connection whose client may still be sending: the answer has
  // gone, what arrives for a short while is read and dropped, so that the
  // client's system does not discard the answer on a reset.
  static asio::awaitable<void> linger_and_close(TcpStream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char sink[16 * 1024];
    std::uint64_t dropped = 0;
    stream.expires_after(kLingerTime);
    while (dropped < kLingerBytes) {
      auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), as_tuple_awaitable);
      if (rec) break;
      dropped += got;
    }
  }

  // How reading a body ended.
  enum class BodyEnd {
    read,       // for the handler (complete, or a form stopped at one of its limits)
    dropped,    // the client went away or fell silent
    malformed,  // broken framing (chunked encoding)
    too_large,  // a buffered body over its route's limit
    no_budget,  // the memory of all bodies is taken
  };
  struct BodyRead {
    BodyEnd end = BodyEnd::read;
    std::optional<std::uint64_t> unread{0};
    std::string reason;
  };

  static BodyRead failed_read(const boost::system::error_code& ec) {
    // Beast's own errors are the client's framing; the rest is the connection.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return {BodyEnd::malformed, std::nullopt, ec.message()};
    return {BodyEnd::dropped, std::nullopt, ec.message()};
  }

  // A buffered body, whole into req.body, within the route's limit and the
  // budget (an announced length is checked before a byte is read).
  asio::awaitable<BodyRead> read_buffered(TcpStream& stream, beast::flat_buffer& buffer, HeaderParser& head,
                                          std::size_t limit, Request& req, ByteBudget::Lease& share) {
    const bool chunked = head.chunked();
    if (!chunked && head.content_length() && *head.content_length() > limit)
      co_return BodyRead{BodyEnd::too_large, unread_body(head), {}};
    const std::size_t want = chunked ? limit : static_cast<std::size_t>(head.content_length().value_or(0));
    if (!budget.try_grow(share, want)) co_return BodyRead{BodyEnd::no_budget, unread_body(head), {}};
    bhttp::request_parser<bhttp::string_body> parser(std::move(head));
    parser.body_limit(limit);
    stream.expires_after(kIoTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, as_tuple_awaitable);
    (void)n;
    if (ec == bhttp::error::body_limit) co_return BodyRead{BodyEnd::too_large, std::nullopt, {}};
    if (ec) co_return failed_read(ec);
    req.body = std::move(parser.get().body());
    co_return BodyRead{};
  }

  // A form, read under its rules into req.form_data: the file straight to
  // its temporary file, the fields into memory within the budget. A body of
  // announced length goes from the socket to the form without Beast's
  // parser, in reads as large as the socket holds; a chunked one through the
  // parser. A form that stops at one of its limits still goes to its handler
  // (it answers with its own refusal).
  asio::awaitable<BodyRead> read_form(TcpStream& stream, beast::flat_buffer& buffer, HeaderParser& head,
                                      const FormRules& rules, Request& req, ByteBudget::Lease& share) {
    FormReader reader(rules, req.header("content-type").value_or(""), &budget);
    BodyRead result;
    auto done = [&](std::optional<std::uint64_t> unread) {
      result.unread = unread;
      if (reader.out_of_budget()) result.end = BodyEnd::no_budget;
      req.form_data = std::make_shared<ReceivedForm>(reader.take());
      return result;
    };
    const bool chunked = head.chunked();
    if (!reader.wants_body()) co_return done(unread_body(head));
    if (!chunked && head.content_length() && *head.content_length() > rules.body_bound(reader.multipart())) {
      reader.refuse_length();
      co_return done(unread_body(head));
    }
    if (!budget.try_grow(share, kFormReadBuffer)) {
      result.end = BodyEnd::no_budget;
      co_return done(unread_body(head));
    }
    std::unique_ptr<char[]> piece(new char[kFormReadBuffer]);

    if (chunked || !head.content_length()) {
      bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
      parser.body_limit(boost::none);
      const std::uint64_t bound = rules.body_bound(reader.multipart());
      std::uint64_t total = 0;
      while (!parser.is_done()) {
        parser.get().body().data = piece.get();
        parser.get().body().size = kFormReadBuffer;
        stream.expires_after(kIoTimeout);
        auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, as_tuple_awaitable);
        (void)n;
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) {
          BodyRead failed = failed_read(ec);
          done(std::nullopt);
          co_return failed;
        }
        const std::size_t got = kFormReadBuffer - parser.get().body().size;
        total += got;
        if (total > bound) {
          reader.refuse_length();
          co_return done(std::nullopt);
        }
        if (got && !reader.feed(std::string_view(piece.get(), got))) co_return done(std::nullopt);
      }
      reader.finish();
      co_return done(0);
    }

    std::uint64_t remaining = *head.content_length();
    if (buffer.size() > 0) {  // what came with the head first
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
      const bool more = reader.feed(std::string_view(static_cast<const char*>(buffer.data().data()), n));
      buffer.consume(n);
      remaining -= n;
      if (!more) co_return done(remaining);
    }
    auto& socket = stream.socket();
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    IdleWatchdog watchdog(socket, kIoTimeout);
    while (remaining > 0) {
      // As much as the socket holds, up to the piece, without waiting.
      std::size_t have = 0;
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kFormReadBuffer, remaining));
      boost::system::error_code failure;
      bool waited = false;
      while (have < room) {
        const std::size_t n = socket.read_some(asio::buffer(piece.get() + have, room - have), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          if (have > 0) break;
          waited = true;
          auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple_awaitable);
          if (wec) {
            failure = wec;
            break;
          }
          continue;
        }
        if (ec) {
          failure = ec;
          break;
        }
        have += n;
      }
      if (have == 0) {
        done(std::nullopt);
        co_return BodyRead{BodyEnd::dropped, std::nullopt, watchdog.fired() ? "délai dépassé" : failure.message()};
      }
      watchdog.progress();
      remaining -= have;
      if (!reader.feed(std::string_view(piece.get(), have))) co_return done(remaining);
      // A client faster than the disk never lets the socket run dry: the
      // thread's other connections get their turn between pieces.
      if (!waited) co_await asio::post(stream.get_executor(), use_awaitable);
    }
    reader.finish();
    co_return done(0);
  }

  // The application answers on the event loop; the connection's thread waits.
  asio::awaitable<Response> run_in_loop(Request& req) {
    const HttpApplication& application = app;
    co_return co_await on_loop([&application, &req]() { return application.handle(req); });
  }

  asio::awaitable<Response> answer_in_loop(const Route& route, Request& req) {
    const HttpApplication& application = app;
    co_return co_await on_loop([&application, &route, &req]() { return application.answer(route, req); });
  }

  asio::awaitable<HttpApplication::Admission> admit_in_loop(Request& req) {
    ++in_flight;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{in_flight};
    const HttpApplication& application = app;
    auto result = co_await asio::co_spawn(
        loop, [&application, &req]() -> asio::awaitable<HttpApplication::Admission> { co_return application.admit(req); },
        as_tuple_awaitable);
    if (std::get<0>(result)) co_return HttpApplication::Admission{app.error_answer(std::get<0>(result)), nullptr};
    co_return std::move(std::get<1>(result));
  }

  // Runs `make()` (a Task<Response>) on the event loop and awaits its answer.
  template <class Make>
  asio::awaitable<Response> on_loop(Make make) {
    ++in_flight;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{in_flight};
    const HttpApplication& application = app;
    auto result = co_await asio::co_spawn(
        loop,
        [&make, &application]() -> asio::awaitable<Response> {
          std::exception_ptr error;
          try {
            co_return co_await make();
          } catch (...) {
            error = std::current_exception();
          }
          co_return application.error_answer(error);
        },
        as_tuple_awaitable);
    if (std::get<0>(result)) co_return app.error_answer(std::get<0>(result));
    co_return std::move(std::get<1>(result));
  }
};

HttpServer::HttpServer(IoContext& loop, const HttpApplication& app, Options options)
    : impl_(std::make_unique<Impl>(loop, app, std::move(options))) {}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::add_raw_endpoint(std::string prefix, std::shared_ptr<RawEndpoint> endpoint) {
  impl_->raw_endpoints.emplace_back(std::move(prefix), std::move(endpoint));
}

void HttpServer::start() {
  auto& ctx = *impl_->io.front();
  auto address = asio::ip::make_address(impl_->options.host);
  tcp::endpoint endpoint(address, impl_->options.port);
  auto acceptor = std::make_unique<tcp::acceptor>(ctx);
  acceptor->open(endpoint.protocol());
  platform::prepare_listening_socket(static_cast<platform::NativeSocket>(acceptor->native_handle()));
  acceptor->bind(endpoint);
  acceptor->listen(asio::socket_base::max_listen_connections);
  impl_->bound_port = acceptor->local_endpoint().port();
  impl_->acceptor = std::move(acceptor);
  for (auto& io : impl_->io) {
    auto* raw = io.get();
    impl_->threads.emplace_back([raw] {
      for (;;) {
        try {
          raw->run();
          return;
        } catch (const std::exception& e) {
          root_logger()->error("Erreur réseau: {}", e.what());
        }
      }
    });
  }
}

void HttpServer::accept() {
  if (!impl_->acceptor) return;
  asio::co_spawn(impl_->acceptor->get_executor(), impl_->accept_loop(), asio::detached);
}

std::uint16_t HttpServer::port() const { return impl_->bound_port; }

void HttpServer::stop_accepting() {
  if (!impl_->acceptor) return;
  asio::post(impl_->acceptor->get_executor(), [impl = impl_.get()] {
    beast::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
  });
}

int HttpServer::requests_in_flight() const { return impl_->in_flight.load(); }

void HttpServer::shutdown() {
  if (!impl_) return;
  impl_->stopping = true;
  for (auto& g : impl_->guards) g.reset();
  for (auto& io : impl_->io) io->stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
  platform::cancel_file_sends();
  for (auto& io : impl_->io) io->shutdown();
}

}  // namespace ombrix::http
