// Benchmark server: the real hub (HTTP server, Engine.IO and Socket.IO
// layers) on its own event loop, without the rest of the application, sending
// a display_tick to every connection once a second through the event
// catalogue, as the slideshow clock does.
//
//     hub_broadcast_server PORT [IO_THREADS]
//
// Prints "READY" once listening. Bench only: the production server has no
// such clock without its slideshow.

#include "display_tick_sample.hpp"

#include "core/async.hpp"
#include "http/application.hpp"
#include "http/server.hpp"
#include "hub/events.hpp"
#include "hub/socketio_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;

namespace {

asio::awaitable<void> clock(ombrix::hub::SocketIoServer& sio) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    auto record = bench::display_tick_sample(bench::unix_now());
    ombrix::events::display_tick(sio, record);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [IO_THREADS]\n", argv[0]);
    return 2;
  }
  auto loop = std::make_unique<asio::io_context>(1);
  ombrix::http::HttpApplication app({}, [](const std::string&) { return false; }, ombrix::http::Router{});
  ombrix::http::HttpServer::Options options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  if (argc > 2) options.io_threads = std::atoi(argv[2]);
  auto server = std::make_unique<ombrix::http::HttpServer>(*loop, app, options);
  ombrix::hub::SocketIoServer sio;
  server->add_raw_endpoint("/socket.io", sio.start(*loop));
  server->start();
  server->accept();
  {
    asio::co_spawn(*loop, clock(sio), asio::detached);
    asio::signal_set signals(*loop, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { loop->stop(); });
    std::printf("READY\n");
    std::fflush(stdout);
    loop->run();
  }
  // as the server thread does: network threads, the loop, the hub, the sockets
  server->shutdown();
  loop.reset();
  sio.stop();
  server.reset();
  return 0;
}
