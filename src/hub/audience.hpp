// Audiences: the recipients of one frame grouped by home thread, so that a
// broadcast costs one posted task per network thread, never one per
// recipient. The Socket.IO layer builds one from its list of sessions
// (EngineServer::make_audience) and hands it a frame (EngineServer::deliver);
// each thread then queues the frame on its own sessions. Internal to the hub.
#pragma once

#include "hub/engineio_server.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <vector>

namespace ombrix::hub {

class Audience {
 public:
  struct Group {
    boost::asio::any_io_executor home;
    std::vector<SessionPtr> members;
  };
  std::vector<Group> groups;
};

}  // namespace ombrix::hub
