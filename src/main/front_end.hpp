// What the two front ends of the server share (the stand-alone start with its
// control window or in a terminal, and the desktop launcher): building the
// components with the "Erreur Fatale" report, the notice of a server without
// an organiser password, and the end of the process once the server was asked
// to stop.
#pragma once

#include "core/config.hpp"
#include "main/startup.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ombrix {

struct App;
class ServerThread;

// Reads the settings (environment, then .env in the working folder) and
// builds every component. On failure shows "Erreur Fatale" with "Erreur
// imports: " and the error, and answers null: the caller ends with status 1.
std::unique_ptr<App> build_app_or_report(const StartupResult& startup);

// The .env file the settings are read from.
fs::path dotenv_file();

// When no organiser password is configured nobody can log in: one line that
// says so and where to set it. Empty when a password is set.
std::string missing_password_notice(const Settings& settings);

// What the control window's buttons do, whatever draws it: its address
// (http://localhost:PORT), "Site (Admin)" (the admin page in the default
// browser) and "Logs" (the log file with the application the system
// associates with it, or an "Info" box that says why not).
std::string control_address(const App& app);

// The addresses an organiser needs on the night, one per line: the guests'
// page as phones on the venue network reach it (the LAN address, as the QR
// code shows it), the organiser's console and the big screen.
std::string venue_addresses(const App& app, int port);
void open_admin_page(const App& app);
void open_log_file(const App& app);

// "Crash Global": the control window failed (`what`) or its loop ended
// without a stop. The box, then the server stopped within `grace` and the
// process ended with status 1.
[[noreturn]] void crash_global(ServerThread& server, const std::optional<std::string>& what,
                               std::chrono::milliseconds grace);

// Asks the server to stop, gives it at most `grace` to finish, and ends the
// process with `status` (the server thread does not keep it alive).
[[noreturn]] void stop_server_and_exit(ServerThread& server, std::chrono::milliseconds grace, int status);

}  // namespace ombrix
