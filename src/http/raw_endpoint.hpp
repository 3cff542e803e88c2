// Internal to the network layer: an endpoint that takes over the requests
// under a prefix from the moment their head has been read, on the
// connection's own network thread, with the connection itself in hand (to
// answer long-polling requests later, or to take a WebSocket over). The HTTP
// server knows no more of it than this interface; start-up registers one per
// prefix. Only network sources include this header (it brings in
// Boost.Beast).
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

class RawEndpoint {
 public:
  virtual ~RawEndpoint() = default;

  // Serves one request whose head has been read (`parser` holds it, `buffer`
  // what was read past it). Runs on the connection's network thread. Returns
  // true when the connection may carry further HTTP requests; an endpoint
  // that takes the socket over (released from the stream) returns false.
  virtual boost::asio::awaitable<bool> serve(TcpStream& stream, boost::beast::flat_buffer& buffer,
                                             HeaderParser& parser, Request& request) = 0;
};

}  // namespace ombrix::http
