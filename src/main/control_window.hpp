// The server control window of the stand-alone start: a small fixed window
// that says the server runs and at which address, with three buttons (the
// admin page in the default browser, the log file, stop). Closing it stops
// the server and ends the process.
#pragma once

namespace ombrix {

struct App;

// Whether this build has the window (GTK 3 on Linux).
bool control_window_available();

// start_gui_app: starts the server thread on CONFIG_PORT, then runs the
// window on the calling (main) thread until it is closed, and ends the
// process (status 0 after a stop; 1 after "Crash Global").
[[noreturn]] void start_gui_app(App& app);

}  // namespace ombrix
