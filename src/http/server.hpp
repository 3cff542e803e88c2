// The HTTP server: listens on one port and runs the connections on a few
// network threads, each with its own I/O context. A request under a prefix
// registered for a raw endpoint is handed to it as it stands; static files are
// answered right there; every other request is handed to the HTTP application
// on the event loop, where all state of the server lives, and its response
// comes back to the connection's thread to be written.
#pragma once

#include "core/async.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::http {

class HttpApplication;
class RawEndpoint;

class HttpServer {
 public:
  struct Options {
    std::string host = "0.0.0.0";
    std::uint16_t port = 80;
    int io_threads = 0;                     // 0: chosen from the number of cores
    bool access_log = false;                // one INFO record per request
    std::size_t header_limit = 16 * 1024;   // larger request heads answer 431
    // The memory that request bodies may hold at once, all connections
    // together: buffered bodies, form fields, form read buffers. A request
    // whose share does not fit is answered 503 at once rather than queued,
    // so that a flood of large bodies costs the flooder its answers, never
    // the server its memory.
    std::size_t body_budget = 64u << 20;
  };

  HttpServer(IoContext& loop, const HttpApplication& app, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Requests whose path begins with `prefix` (a plain text prefix) go to the
  // endpoint, from their head on. Before start(); the first prefix that
  // matches wins.
  void add_raw_endpoint(std::string prefix, std::shared_ptr<RawEndpoint> endpoint);

  // Binds the port and starts the network threads; throws when the port
  // cannot be had. Connections wait in the listen queue until accept().
  void start();
  // Starts taking connections (once the application is ready to serve).
  void accept();
  std::uint16_t port() const;

  // Stops accepting new connections (thread-safe).
  void stop_accepting();
  // Requests still being answered by the application.
  int requests_in_flight() const;
  // Closes every connection, joins the network threads, then drops every
  // handler still pending on their contexts. What else holds their sockets
  // or timers must let go of them before the server is destroyed.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::http
