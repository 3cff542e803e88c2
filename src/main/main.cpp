// ombrix-server: the stand-alone start of the Ombrix event server.

#include "core/config.hpp"
#include "core/logging.hpp"
#include "main/app.hpp"
#include "main/control_window.hpp"
#include "main/front_end.hpp"
#include "main/server_thread.hpp"
#include "main/startup.hpp"
#include "platform/desktop.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"

#include <spdlog/spdlog.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace {

constexpr const char* kUsage =
    "Usage: ombrix-server [--headless]\n"
    "\n"
    "Starts the Ombrix event server on the port of ombrix.ini (80 by default)\n"
    "in the data root (~/.ombrix on Linux, C:\\ProgramData\\Ombrix on Windows),\n"
    "with its control window when a display is available.\n"
    "\n"
    "  --headless   run without a window and print the server's address;\n"
    "               Ctrl+C (SIGINT) or SIGTERM stops the server (on Windows\n"
    "               Ctrl+C, Ctrl+Break or closing the console)\n"
    "  --help       show this help\n"
    "  --version    show the version\n"
    "\n"
    "Settings come from the environment and from a .env file beside the\n"
    "executable: ADMIN_PASSWORD (the organiser's password), SECRET_KEY (key\n"
    "that signs the admin cookie), MAX_UPLOAD_BYTES, ... (see README.md).\n";

// Serves until a stop is asked or the server fails; prints the address once
// it serves. The exit status: 0 after a stop, 1 when the server failed.
int run_headless(ombrix::App& app, ombrix::platform::StopRequests& stop_requests) {
  ombrix::ServerThread server(app, app.config.CONFIG_PORT, app.config.CONFIG_LOGS);
  server.start();
  if (!server.wait_until_serving(std::chrono::seconds(60))) {
    server.join();
    return 1;
  }
  std::string banner = "Ombrix Server - Serveur actif" + std::string(app.config.CONFIG_LOGS ? "" : " (Logs OFF)") +
                       "\nAccessible via : http://localhost:" + std::to_string(server.port()) + "\n";
  const std::string addresses = ombrix::venue_addresses(app, server.port());
  ombrix::console_out(banner + addresses);
  if (const std::string notice = ombrix::missing_password_notice(app.settings); !notice.empty())
    ombrix::console_out(notice + "\n");
  ombrix::root_logger()->info("Accessible via : http://localhost:{}", server.port());
  ombrix::root_logger()->info("{}", addresses.substr(0, addresses.find('\n')));

  while (server.state() == ombrix::ServerThread::State::serving) {
    if (stop_requests.wait_for(std::chrono::milliseconds(200))) break;
  }
  bool failed = server.state() == ombrix::ServerThread::State::failed;
  if (!failed)
    ombrix::console_out("Arrêt… (fin des requêtes en cours, fermeture des connexions, écriture de la base de données)\n");
  server.stop();
  server.join();
  if (!failed) ombrix::console_out("Serveur arrêté.\n");
  return failed ? 1 : 0;
}

// What the command line asks: to start (with or without a window), or an
// exit status once it has been answered (help, version, an unknown option).
struct Command {
  bool headless = false;
  std::optional<int> exit_status;
};

Command read_command_line(int argc, char** argv) {
  Command command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      command.exit_status = 0;
    } else if (arg == "--version") {
      std::cout << "ombrix-server " << ombrix::RUNNING_VERSION << "\n";
      command.exit_status = 0;
    } else if (arg == "--headless") {
      command.headless = true;
      continue;
    } else {
      std::cerr << "ombrix-server: option inconnue " << arg << "\n\n" << kUsage;
      command.exit_status = 2;
    }
    return command;
  }
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  const Command command = read_command_line(argc, argv);
  if (command.exit_status) return *command.exit_status;

  // Ctrl+C and SIGTERM are waited for on this thread: taken before any other
  // thread (the window system's, the log's, the server's) starts, so that
  // none of those gets them.
  std::optional<ombrix::platform::StopRequests> stop_requests;
  stop_requests.emplace();

  // With a display the server has native message boxes and its control window.
  const bool display = !command.headless && ombrix::platform::display_available();
  ombrix::platform::set_native_dialogs(display);
  const bool windowed = display && ombrix::control_window_available();

  ombrix::StartupResult startup;
  try {
    startup = ombrix::run_startup(/*redirect_streams=*/true);
  } catch (const std::filesystem::filesystem_error& e) {
    // The system's own words for the cause (in the system's language on Windows).
    ombrix::platform::error_box("Erreur Fatale", "Impossible de préparer le dossier de données " +
                                                     ombrix::platform::path_to_utf8(e.path1()) + " : " +
                                                     e.code().message());
    return 1;
  } catch (const std::exception& e) {
    ombrix::platform::error_box("Erreur Fatale", std::string("Impossible de préparer le dossier de données : ") + e.what());
    return 1;
  }

  std::unique_ptr<ombrix::App> app = ombrix::build_app_or_report(startup);
  if (!app) {
    ombrix::flush_logs();
    return 1;
  }
  if (const std::string notice = ombrix::missing_password_notice(app->settings); !notice.empty())
    ombrix::root_logger()->warn("{}", notice);
  if (windowed) {
    stop_requests.reset();  // the window's Quitter and close button stop it; a signal ends the process
    ombrix::start_gui_app(*app);
  }
  const int status = run_headless(*app, *stop_requests);
  ombrix::flush_logs();
  return status;
}
