#include "http/server.hpp"

#include "core/logging.hpp"
#include "core/encoding.hpp"
#include "http/application.hpp"
#include "http/raw_endpoint.hpp"
#include "platform/network.hpp"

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

// OMBRIX_IO_THREADS overrides the number of network threads (for tuning).
int default_io_threads() {
  if (const char* env = std::getenv("OMBRIX_IO_THREADS")) {
    int n = std::atoi(env);
    if (n > 0) return std::min(n, 64);
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(cores / 2, 1u, 4u));
}

// The body of a streamed request, read on the connection's own thread while
// the handler awaits it from the event loop. A body of announced length goes
// from the socket straight into the handler's buffer; a chunked one through
// the parser.
class StreamedBody final : public BodyStream {
 public:
  StreamedBody(TcpStream& stream, beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    if (!parser_.chunked() && parser_.content_length()) remaining_ = *parser_.content_length();
    else buffer_.reserve(256 * 1024);  // the parser reads no more than the buffer's free room at once
  }

  Task<std::size_t> read(char* out, std::size_t size) override {
    if (size == 0 || done()) co_return 0;
    co_return co_await asio::co_spawn(
        stream_.get_executor(),
        [this, out, size]() -> asio::awaitable<std::size_t> {
          if (remaining_) co_return co_await read_direct(out, size);
          co_return co_await read_parsed(out, size);
        },
        use_awaitable);
  }

  Task<void> consume(std::function<bool(std::string_view)> sink) override {
    co_await asio::co_spawn(
        stream_.get_executor(),
        [this, &sink]() -> asio::awaitable<void> {
          std::vector<char> piece(1 << 20);
          while (!done()) {
            std::size_t n = remaining_ ? co_await read_direct(piece.data(), piece.size()) : co_await read_parsed(piece.data(), piece.size());
            if (n == 0) break;
            if (!sink(std::string_view(piece.data(), n))) break;
          }
        },
        use_awaitable);
  }

  std::optional<std::uint64_t> remaining() const override {
    if (remaining_) return *remaining_;
    auto r = parser_.content_length_remaining();
    if (!r) return std::nullopt;
    return *r;
  }

  bool done() const { return remaining_ ? *remaining_ == 0 : parser_.is_done(); }

 private:
  asio::awaitable<std::size_t> read_parsed(char* out, std::size_t size) {
    while (!parser_.is_done()) {
      parser_.get().body().data = out;
      parser_.get().body().size = size;
      stream_.expires_after(kIoTimeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, as_tuple_awaitable);
      (void)n;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) throw boost::system::system_error(ec);
      std::size_t got = size - parser_.get().body().size;
      if (got) co_return got;
    }
    co_return std::size_t{0};
  }

  asio::awaitable<std::size_t> read_direct(char* out, std::size_t size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, *remaining_));
    std::size_t got = 0;
    if (buffer_.size() > 0) {  // what came with the head first
      got = asio::buffer_copy(asio::buffer(out, want), buffer_.data());
      buffer_.consume(got);
    } else {
      // A whole piece per trip to the event loop, not whatever arrived so far.
      stream_.expires_after(kIoTimeout);
      auto [ec, n] = co_await asio::async_read(stream_, asio::buffer(out, want), as_tuple_awaitable);
      if (ec) throw boost::system::system_error(ec);
      got = n;
    }
    *remaining_ -= got;
    co_return got;
  }

  TcpStream& stream_;
  beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  std::optional<std::uint64_t> remaining_;  // body of announced length, read past the parser
};

// Sends `length` bytes of a file from `offset` straight from the system's
// cache, waiting for the socket to drain when its buffer is full (at most
// kIoTimeout each time).
asio::awaitable<bool> send_file(TcpStream& stream, const platform::File& file, std::uint64_t offset,
                                std::uint64_t length) {
  auto& socket = stream.socket();
  beast::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const auto handle = static_cast<platform::NativeSocket>(socket.native_handle());
  while (length > 0) {
    const platform::SendResult r = platform::send_file_part(handle, file, offset, length);
    if (r.state == platform::SendResult::State::sent) {
      offset += r.bytes;
      length -= r.bytes;
      continue;
    }
    // A file that shrank cannot keep the promised length.
    if (r.state != platform::SendResult::State::would_block) co_return false;
    asio::steady_timer deadline(socket.get_executor());
    deadline.expires_after(kIoTimeout);
    deadline.async_wait([&socket](const boost::system::error_code& e) {
      if (!e) {
        boost::system::error_code ignored;
        socket.cancel(ignored);
      }
    });
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, as_tuple_awaitable);
    deadline.cancel();
    if (wec) co_return false;
  }
  co_return true;
}

void apply_headers(bhttp::fields& fields, const Response& r) {
  for (const auto& [name, value] : r.headers) fields.insert(name, value);
}

// A body made while it is sent: chunked, or for an HTTP/1.0 client raw
// until the connection closes. A source that fails cuts the connection.
asio::awaitable<bool> write_streamed(TcpStream& stream, const Response& r, unsigned version, bool keep_alive) {
  const bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), version};
  apply_headers(res, r);
  res.keep_alive(keep_alive && chunked);
  if (chunked) res.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  stream.expires_after(kIoTimeout);
  auto [hec, hn] = co_await bhttp::async_write_header(stream, sr, as_tuple_awaitable);
  (void)hn;
  if (hec) co_return false;
  for (;;) {
    std::string piece;
    try {
      piece = co_await r.source->next();
    } catch (const std::exception& e) {
      root_logger()->error("Erreur pendant l'envoi d'un fichier: {}", e.what());
      co_return false;
    }
    if (piece.empty()) break;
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
  if (!chunked) co_return false;  // the end of the body is the end of the connection
  stream.expires_after(kIoTimeout);
  auto [ec, n] = co_await asio::async_write(stream, bhttp::make_chunk_last(), as_tuple_awaitable);
  (void)n;
  co_return !ec;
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
    bool sent = !ec && co_await send_file(stream, *r.file->handle, r.file->offset, size);
    platform::set_cork(socket, false);
    co_return sent;
  }

  if (r.source && !head_only && !bodiless_status) co_return co_await write_streamed(stream, r, version, keep_alive);

  const char* data = nullptr;
  if (r.shared_body) data = r.shared_body->data() + r.shared_offset;
  else data = r.body.data();
  bhttp::response<bhttp::span_body<const char>> res{status, version};
  apply_headers(res, r);
  if (!bodiless_status && !r.source) res.content_length(size);  // a made body has no length beforehand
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

}  // namespace

struct HttpServer::Impl {
  IoContext& loop;
  const HttpApplication& app;
  Options options;
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::pair<std::string, std::shared_ptr<RawEndpoint>>> raw_endpoints;
  std::atomic<int> in_flight{0};
  std::atomic<bool> stopping{false};
  std::size_t next_io = 0;
  std::uint16_t bound_port = 0;

  Impl(IoContext& l, const HttpApplication& a, Options o) : loop(l), app(a), options(std::move(o)) {
    int n = options.io_threads > 0 ? options.io_threads : default_io_threads();
    for (int i = 0; i < n; ++i) {
      io.push_back(std::make_unique<asio::io_context>(1));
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
      std::string_view target = req.target;
      size_t q = target.find('?');
      if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
      auto decoded = percent_decode(target.substr(0, q));
      if (!decoded || decoded->find('\0') != std::string::npos) {
        co_await write_error_and_close(stream, 400, "Bad Request");
        co_return;
      }
      req.path = std::move(*decoded);
      const unsigned version = h.version();
      bool keep_alive = h.keep_alive();
      const bool head_only = req.method == "HEAD";

      if (RawEndpoint* endpoint = raw_endpoint_for(req.path)) {
        bool reusable = co_await endpoint->serve(stream, buffer, head, req);
        if (!reusable) co_return;
        continue;
      }

      std::string_view rest;
      if (const StaticFolder* folder = app.static_folder_for(req.path, rest)) {
        if (!co_await read_whole_body(stream, buffer, head, req)) co_return;
        Response r = folder->serve(req, rest);
        log_access(req, r.status);
        if (!co_await write_response(stream, r, head_only, version, keep_alive && !stopping) || !keep_alive) co_return;
        continue;
      }

      // A client that waits for a go-ahead before sending its body gets it.
      if (!head.is_done()) {
        auto expect = h[bhttp::field::expect];
        if (!expect.empty() && beast::iequals(expect, "100-continue")) {
          bhttp::response<bhttp::empty_body> go{bhttp::status::continue_, version};
          auto [cec, cn] = co_await bhttp::async_write(stream, go, as_tuple_awaitable);
          (void)cn;
          if (cec) co_return;
        }
      }

      Response response;
      if (app.body_mode(req.method, req.path) == BodyMode::streamed) {
        bhttp::request_parser<bhttp::buffer_body> body_parser(std::move(head));
        body_parser.body_limit(boost::none);
        auto body = std::make_shared<StreamedBody>(stream, buffer, body_parser);
        req.body_stream = body;
        response = co_await run_in_loop(req);
        req.body_stream.reset();
        // Whatever the handler left unread cannot be told from the next request.
        if (!body->done()) keep_alive = false;
      } else {
        bhttp::request_parser<bhttp::string_body> body_parser(std::move(head));
        body_parser.body_limit(options.body_limit);
        if (!body_parser.is_done()) {
          stream.expires_after(kIoTimeout);
          auto [bec, bn] = co_await bhttp::async_read(stream, buffer, body_parser, as_tuple_awaitable);
          (void)bn;
          if (bec == bhttp::error::body_limit) {
            co_await write_error_and_close(stream, 413, "Request Entity Too Large");
            co_return;
          }
          if (bec) {
            if (bec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
              co_await write_error_and_close(stream, 400, "Bad Request");
            co_return;
          }
        }
        req.body = std::move(body_parser.get().body());
        response = co_await run_in_loop(req);
      }
      log_access(req, response.status);
      if (!co_await write_response(stream, response, head_only, version, keep_alive && !stopping)) co_return;
      if (!keep_alive) {
        beast::error_code sec;
        stream.socket().shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
    }
  }

  // Static requests carry no body as a rule; one that does is read and dropped.
  asio::awaitable<bool> read_whole_body(TcpStream& stream, beast::flat_buffer& buffer, HeaderParser& head,
                                        Request& req) {
    if (head.is_done()) co_return true;
    bhttp::request_parser<bhttp::string_body> body_parser(std::move(head));
    body_parser.body_limit(options.body_limit);
    stream.expires_after(kIoTimeout);
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, body_parser, as_tuple_awaitable);
    (void)n;
    if (ec) {
      co_await write_error_and_close(stream, ec == bhttp::error::body_limit ? 413 : 400,
                                     ec == bhttp::error::body_limit ? "Request Entity Too Large" : "Bad Request");
      co_return false;
    }
    req.body.clear();
    co_return true;
  }

  // The application answers on the event loop; the connection's thread waits.
  asio::awaitable<Response> run_in_loop(Request& req) {
    ++in_flight;
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{in_flight};
    const HttpApplication& application = app;
    auto result = co_await asio::co_spawn(
        loop,
        [&application, &req]() -> asio::awaitable<Response> {
          std::exception_ptr error;
          try {
            co_return co_await application.handle(req);
          } catch (...) {
            error = std::current_exception();
          }
          co_return error_response(error);
        },
        as_tuple_awaitable);
    if (std::get<0>(result)) co_return error_response(std::get<0>(result));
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
  acceptor->set_option(asio::socket_base::reuse_address(true));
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
}

}  // namespace ombrix::http
