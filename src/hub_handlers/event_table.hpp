// The hub's one table of inbound events, name to handler.
#pragma once

#include "hub_handlers/admin_controls.hpp"
#include "hub_handlers/blindtest_events.hpp"
#include "hub_handlers/connections.hpp"
#include "hub_handlers/reactions.hpp"

namespace ombrix::hub {

class SocketIoServer;

// What the handler groups of the table reach, one context per group, built
// at start-up.
struct HandlerContexts {
  ConnectionsContext connections;
  AdminControlsContext admin_controls;
  BlindtestEvents blindtest;
  ReactionsContext reactions;
};

// Registers on `sio` the connect and disconnect handlers and every inbound
// event of the table. The contexts are copied; what they refer to must
// outlive the server.
void install_event_table(SocketIoServer& sio, const HandlerContexts& contexts);

}  // namespace ombrix::hub
