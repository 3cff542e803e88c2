// Reference for the broadcast benchmark: a bare Boost.Beast WebSocket server
// without any Engine.IO or Socket.IO framing. Same threading as the hub: a
// few network threads, each with its own I/O context, connections spread over
// them; once a second a clock thread encodes the display_tick record once and
// hands each network thread one task carrying the shared buffer, which that
// thread queues on each of its connections.
//
//     bare_ws_broadcast PORT [IO_THREADS]
//
// Prints "READY" once listening.

#include "display_tick_sample.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Buffer = std::shared_ptr<const std::string>;

namespace {

class Session;

// The connections of one network thread, touched only there.
struct Worker {
  asio::io_context io{1};
  std::vector<std::shared_ptr<Session>> sessions;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Worker& worker) : ws_(std::move(socket)), worker_(worker) {}

  void start() {
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    ws_.auto_fragment(false);
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->index_ = self->worker_.sessions.size();
      self->worker_.sessions.push_back(self);
      self->read();
    });
  }

  void send(const Buffer& b) {
    if (closed_) return;
    queue_.push_back(b);
    if (queue_.size() > 1024) {
      close();
      return;
    }
    if (queue_.size() == 1) write();
  }

 private:
  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  void write() {
    ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->queue_.erase(self->queue_.begin());
      if (!self->queue_.empty()) self->write();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    auto& list = worker_.sessions;
    if (index_ < list.size() && list[index_].get() == this) {
      auto self = shared_from_this();
      list[index_] = std::move(list.back());
      list[index_]->index_ = index_;
      list.pop_back();
    }
  }

  websocket::stream<tcp::socket> ws_;
  Worker& worker_;
  beast::flat_buffer in_;
  std::vector<Buffer> queue_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;

  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>());
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : workers) guards.push_back(asio::make_work_guard(w->io));

  tcp::acceptor acceptor(workers[0]->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), true);
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::size_t next = 0;
  std::function<void()> accept = [&] {
    Worker& w = *workers[next++ % workers.size()];
    acceptor.async_accept(w.io, [&, &w = w](beast::error_code ec, tcp::socket socket) {
      if (!ec) {
        socket.set_option(tcp::no_delay(true));
        std::make_shared<Session>(std::move(socket), w)->start();
      }
      accept();
    });
  };
  accept();

  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&io = w->io] { io.run(); });

  // The clock thread.
  asio::io_context clock(1);
  asio::steady_timer timer(clock);
  auto at = std::chrono::steady_clock::now();
  std::function<void()> tick = [&] {
    at += std::chrono::seconds(1);
    timer.expires_at(at);
    timer.async_wait([&](beast::error_code ec) {
      if (ec) return;
      Buffer b = std::make_shared<const std::string>(bench::display_tick_sample(bench::unix_now()).dump());
      for (auto& w : workers)
        asio::post(w->io, [b, &w = *w] {
          // backwards: a session that closes takes the place of the last
          for (std::size_t i = w.sessions.size(); i-- > 0;) w.sessions[i]->send(b);
        });
      tick();
    });
  };
  tick();
  asio::signal_set signals(clock, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { clock.stop(); });
  std::printf("READY\n");
  std::fflush(stdout);
  clock.run();
  for (auto& w : workers) w->io.stop();
  for (auto& t : threads) t.join();
  std::_Exit(0);
}
