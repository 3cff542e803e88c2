// The hub's one table of inbound events, name to handler.
#pragma once

namespace ombrix {
struct App;
}

namespace ombrix::hub {

// Registers on app.sio the connect and disconnect handlers and every inbound
// event of the table.
void install_event_table(App& app);

}  // namespace ombrix::hub
