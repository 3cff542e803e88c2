/*
 * Passes sends and closes from the event loop to a session as tasks on its home executor, where
 * the task holds the session alive until it has run, and returns without waiting for them.
 */
#include "hub/engineio_server.hpp"

#include "core/text.hpp"
#include "hub/engineio_endpoint.hpp"
#include "hub/engineio_session.hpp"

#include <boost/asio/post.hpp>

namespace ombrix::hub {

namespace asio = boost::asio;

std::optional<std::string> Handshake::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals_ascii(n, name)) return v;
  return std::nullopt;
}

EngineServer::EngineServer(IoContext& loop, EngineListener& listener, EngineOptions options)
    : sessions_(std::make_shared<SessionTable>(loop, listener, std::move(options))) {}

EngineServer::~EngineServer() = default;

std::shared_ptr<http::RawEndpoint> EngineServer::endpoint() { return make_engineio_endpoint(sessions_); }

void EngineServer::send(const SessionPtr& session, Frame frame) {
  asio::post(session->home(), [session, frame = std::move(frame)] { session->send(frame); });
}

void EngineServer::close(const SessionPtr& session) {
  asio::post(session->home(), [session] { session->close("server disconnect", true); });
}

const std::string& EngineServer::session_id(const SessionPtr& session) { return session->sid(); }

void EngineServer::drop_sessions() {
  // Declared outside the locked scope: the map is swapped out under the lock and destroyed after
  // it is released, so session destructors triggered here do not run with the table's mutex held.
  std::unordered_map<std::string, SessionPtr> dropped;
  {
    std::lock_guard lock(sessions_->mutex);
    dropped.swap(sessions_->sessions);
  }
}

}  // namespace ombrix::hub
