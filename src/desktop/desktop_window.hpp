// The launcher's windows: the main window on the admin page with the bridge
// DesktopApi (is_desktop, get_screens, open_display, close_display), the
// display window, and the update prompt started one second after the event
// loop. One implementation per toolkit (desktop_window_gtk.cpp).
#pragma once

#include <functional>

namespace ombrix {
struct App;
class ServerThread;
}  // namespace ombrix

namespace ombrix::desktop {

// Runs `wait_for_server` on a thread of its own while the event loop already
// serves the message boxes of other threads (the server thread's "Erreur
// Serveur"), then builds the main window on http://127.0.0.1:PORT/admin and
// runs the event loop on the calling (main) thread. When the main window is
// closed the display window goes too, the server is asked to stop and the
// process ends.
[[noreturn]] void run_windows(App& app, ServerThread& server, int port, const std::function<void()>& wait_for_server);

}  // namespace ombrix::desktop
