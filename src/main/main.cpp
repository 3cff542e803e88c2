// ombrix-server: the stand-alone start of the Ombrix event server.

#include "core/config.hpp"
#include "core/logging.hpp"
#include "main/app.hpp"
#include "main/server_thread.hpp"
#include "main/startup.hpp"
#include "platform/platform.hpp"

#include <spdlog/spdlog.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

namespace {

constexpr const char* kUsage =
    "Usage: ombrix-server [--headless]\n"
    "\n"
    "Starts the Ombrix event server on the port of ombrix.ini (80 by default)\n"
    "in the data root (~/.ombrix on Linux, C:\\ProgramData\\Ombrix on Windows).\n"
    "\n"
    "  --headless   run without a window and print the server's address;\n"
    "               Ctrl+C (SIGINT) or SIGTERM stops the server\n"
    "  --help       show this help\n"
    "  --version    show the version\n"
    "\n"
    "Settings come from the environment and from a .env file beside the\n"
    "executable: ADMIN_PASSWORD (the organiser's password), SECRET_KEY (key\n"
    "that signs the admin cookie), MAX_UPLOAD_BYTES, ... (see README.md).\n";

int run_headless(ombrix::App& app) {
  // The signals are waited for on this thread; block them before any other
  // thread starts so that none of those receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ombrix::ServerThread server(app, static_cast<std::uint16_t>(app.config.CONFIG_PORT), app.config.CONFIG_LOGS);
  server.start();
  if (!server.wait_until_serving(std::chrono::seconds(60))) {
    server.join();
    return 1;
  }
  std::string banner = "Ombrix Server - Serveur actif" + std::string(app.config.CONFIG_LOGS ? "" : " (Logs OFF)") +
                       "\nAccessible via : http://localhost:" + std::to_string(app.config.CONFIG_PORT) + "\n";
  ombrix::console_out(banner);
  ombrix::root_logger()->info("Accessible via : http://localhost:{}", app.config.CONFIG_PORT);

  timespec tick{0, 200 * 1000 * 1000};
  while (server.state() == ombrix::ServerThread::State::serving) {
    if (sigtimedwait(&signals, nullptr, &tick) > 0) break;
  }
  bool failed = server.state() == ombrix::ServerThread::State::failed;
  server.stop();
  server.join();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "ombrix-server " << ombrix::RUNNING_VERSION << "\n";
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    std::cerr << "ombrix-server: option inconnue " << arg << "\n\n" << kUsage;
    return 2;
  }
  (void)headless;  // no control window yet: every start runs headless

  ombrix::StartupResult startup;
  try {
    startup = ombrix::run_startup(/*redirect_streams=*/true);
  } catch (const std::exception& e) {
    ombrix::console_err(std::string("Ombrix: impossible de préparer le dossier de données: ") + e.what() + "\n");
    return 1;
  }

  std::unique_ptr<ombrix::App> app;
  const char* stage = "lecture des réglages (Settings)";
  try {
    ombrix::Settings settings =
        ombrix::load_settings(ombrix::process_environment(), ombrix::fs::current_path() / ".env");
    stage = "construction des composants du serveur";
    app = ombrix::build_app(startup.paths, startup.config, std::move(settings));
  } catch (const std::exception& e) {
    ombrix::platform::show_error("Erreur Fatale",
                                 std::string("Erreur imports: ") + e.what() + "\n" + "  lors de : " + stage);
    return 1;
  }
  return run_headless(*app);
}
