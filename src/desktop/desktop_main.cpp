// ombrix-desktop: the desktop edition of the Ombrix event server. The server
// runs on a thread of this process; its admin page is the main window.
#include "core/logging.hpp"
#include "desktop/desktop_window.hpp"
#include "desktop/launcher.hpp"
#include "main/app.hpp"
#include "main/front_end.hpp"
#include "main/server_thread.hpp"
#include "main/startup.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  using namespace ombrix;
  // The first argument decides everything, because each path through the body returns: --version
  // and --help or -h end with 0, anything else prints the usage and ends with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::cout << "ombrix-desktop " << RUNNING_VERSION << "\n";
      return 0;
    }
    std::cout << "Usage: ombrix-desktop [--version]\n\nThe Ombrix event server in a window on its admin page "
                 "(port and logs: ombrix.ini in the data root).\n";
    return arg == "--help" || arg == "-h" ? 0 : 2;
  }

  // The web interface of the desktop edition, unless one is asked for.
  platform::set_environment_default("OMBRIX_UI", "desktop");

  // Tested before run_startup, which is asked to redirect the streams, so that this message still
  // goes to the original stderr.
  if (!platform::display_available()) {
    std::cerr << "ombrix-desktop: aucun affichage disponible (DISPLAY ou WAYLAND_DISPLAY) ; "
                 "ombrix-server --headless sert sans fenêtre.\n";
    return 1;
  }
  platform::set_native_dialogs(true);

  StartupResult startup;
  try {
    startup = run_startup(/*redirect_streams=*/true);
  } catch (const std::exception& e) {
    platform::error_box("Erreur Fatale", std::string("Ombrix: impossible de préparer le dossier de données: ") + e.what());
    return 1;
  }
  // The log's place comes from startup.paths, so nothing before this point can be logged there; a
  // failed startup is shown in an error box instead.
  desktop::ensure_log_handler(startup.paths);
  desktop::log_info("Desktop main start");

  std::unique_ptr<App> app = build_app_or_report(startup);
  if (!app) return 1;
  if (const std::string notice = missing_password_notice(app->settings); !notice.empty()) desktop::log_warning(notice);

  const int port = app->config.CONFIG_PORT;
  ServerThread server(*app, port, app->config.CONFIG_LOGS);
  server.start();
  // Never returns, so app and server, locals of main, stay alive for the windows and threads that
  // refer to them. The result of the wait is dropped: the main window opens whether the server
  // answered, failed or ran out of attempts.
  desktop::run_windows(*app, server, port, [&] {
    desktop::wait_for_server(port, [&] { return server.state() == ServerThread::State::failed; });
  });
}
