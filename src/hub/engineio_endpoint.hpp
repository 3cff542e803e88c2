// The HTTP endpoint of the Engine.IO layer, registered with the HTTP server
// under /socket.io: it takes each request there from its head on, on the
// connection's own network thread. CORS preflight and origin check,
// handshakes (polling or direct WebSocket), polling GETs and POSTs, and
// upgrades from polling; and the hand-over between threads: a polling
// request runs its session work on the session's home thread and waits for
// it there, a direct WebSocket makes its connection's thread the new
// session's home, and an upgrading socket is taken off its thread and given
// to the home thread of its session. Internal to the hub.
#pragma once

#include <memory>

namespace ombrix::http {
class RawEndpoint;
}

namespace ombrix::hub {

class SessionTable;

std::shared_ptr<http::RawEndpoint> make_engineio_endpoint(std::shared_ptr<SessionTable> sessions);

}  // namespace ombrix::hub
