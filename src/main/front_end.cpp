/*
 * Builds the App, words the addresses and notices shown to the organiser, and ends the process in
 * bounded time. build_app_or_report comes first, and the address, page and log functions then read
 * the App it returned without changing it. On a crash, control passes from crash_global to
 * stop_server_and_exit, which watches the server thread's state and never returns.
 */
#include "main/front_end.hpp"

#include "core/logging.hpp"
#include "api/display.hpp"
#include "main/app.hpp"
#include "main/server_thread.hpp"
#include "platform/desktop.hpp"
#include "platform/path_text.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ombrix {

// Worked out from the working folder at each call, so a change of folder between calls changes the
// answer.
fs::path dotenv_file() { return fs::current_path() / ".env"; }

std::unique_ptr<App> build_app_or_report(const StartupResult& startup) {
  // Moved forward before each step, so that the catch block can name the one that threw.
  const char* stage = "lecture des réglages (Settings)";
  try {
    Settings settings = load_settings(process_environment(), dotenv_file());
    stage = "construction des composants du serveur";
    return build_app(startup.paths, startup.config, std::move(settings));
  } catch (const std::exception& e) {
    platform::error_box("Erreur Fatale", std::string("Erreur imports: ") + e.what() + "\n" + "  lors de : " + stage);
    return nullptr;
  }
}

std::string missing_password_notice(const Settings& settings) {
  if (!settings.ADMIN_PASSWORD.empty()) return {};
  return "Aucun mot de passe organisateur : personne ne peut se connecter à /admin. Définissez ADMIN_PASSWORD "
         "dans l'environnement ou dans " +
         platform::path_to_utf8(dotenv_file()) + " (ligne ADMIN_PASSWORD=...), puis redémarrez.";
}

std::string control_address(const App& app) { return "http://localhost:" + std::to_string(app.config.CONFIG_PORT); }

std::string venue_addresses(const App& app, int port) {
  const std::string local = "http://localhost:" + std::to_string(port);
  const std::string lan = app.lan_address ? app.lan_address->current() : "127.0.0.1";
  // Port 80 is the HTTP default and is left out, while 8080 adds ":8080" after the host.
  const std::string guests = "http://" + lan + (port == 80 ? "" : ":" + std::to_string(port)) + "/";
  return "Invités (téléphones sur le Wi-Fi de la salle) : " + guests + "\n" +  //
         "Console de l'organisateur : " + local + "/admin\n" +               //
         "Grand écran : " + local + "/display\n";
}

void open_admin_page(const App& app) { platform::open_url(control_address(app) + "/admin"); }

void open_log_file(const App& app) {
  if (!app.config.CONFIG_LOGS) {
    platform::info_box("Info", "Logs désactivés dans le .ini");
    return;
  }
  std::error_code ec;
  const fs::path log = app.paths.log_file();
  // With `ec`, a failed lookup counts as an absent file instead of throwing.
  if (fs::exists(log, ec)) {
    platform::open_file(log);
    return;
  }
  platform::info_box("Info", "Fichier log vide ou absent");
}

void crash_global(ServerThread& server, const std::optional<std::string>& what, std::chrono::milliseconds grace) {
  platform::error_box("Crash Global", what.value_or("la fenêtre s'est fermée sans arrêt du serveur"));
  stop_server_and_exit(server, grace, 1);
}

void stop_server_and_exit(ServerThread& server, std::chrono::milliseconds grace, int status) {
  server.stop();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto state = server.state();
    // Either state ends the wait early; a server never started stays idle and uses up the whole
    // grace.
    if (state == ServerThread::State::stopped || state == ServerThread::State::failed) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  // Skips destructors, so ServerThread's join() cannot block past the grace. Buffers are not sure
  // to be written either, hence the two flushes before it.
  std::_Exit(status);
}

}  // namespace ombrix
