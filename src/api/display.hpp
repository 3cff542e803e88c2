// What the big screen and the join pages fetch over plain HTTP: a snapshot of
// everything the slideshow can show, the address at which guests reach the
// server, and a QR code of that address. Public: no organiser session needed.
#pragma once

#include "db/settings_store.hpp"
#include "http/router.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace ombrix::db {
class Engine;
}
namespace ombrix::services {
class DisplayFeed;
}

namespace ombrix::api {

struct DisplayContext {
  db::Engine& engine;
  services::DisplayFeed& feed;      // what the slideshow shows, and its settings
  const std::string& project_name;  // the join label when none is set
};

// The machine's LAN address: the interface of the default route, else the
// host name's address, else "127.0.0.1".
std::string _detect_local_ip();

// The guest page's address worked out from the request, ending in "/";
// "localhost" and "127.0.0.1" become the LAN address.
std::string client_url_for(const http::Request& request, const std::function<std::string()>& detect_ip);

// {client_url, qr_url, qr_enabled, join_label, join_qr_mode, join_custom_url}
nlohmann::ordered_json join_record(const http::Request& request, const settings_store::SettingsMap* settings,
                                   const std::string& project_name, const std::function<std::string()>& detect_ip);

std::vector<http::Route> display_routes(const DisplayContext& c);

}  // namespace ombrix::api
