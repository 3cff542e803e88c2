// Internal to the network layer: what the HTTP server hands to the Socket.IO
// endpoint for a request under /socket.io. Only the network sources of
// src/http and src/hub include this header (it brings in Boost.Beast).
#pragma once

#include "http/types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace ombrix::http {

using TcpStream = boost::beast::tcp_stream;
using HeaderParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

class SocketIoEndpoint {
 public:
  virtual ~SocketIoEndpoint() = default;

  // Serves one request whose head has been read (`parser` holds it, `buffer`
  // what was read past it). Runs on the connection's network thread. Returns
  // true when the connection may carry further HTTP requests; a WebSocket
  // upgrade takes the socket over (released from the stream) and returns
  // false.
  virtual boost::asio::awaitable<bool> serve(TcpStream& stream, boost::beast::flat_buffer& buffer,
                                             HeaderParser& parser, Request& request) = 0;
};

}  // namespace ombrix::http
