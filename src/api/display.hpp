// What the big screen and the join pages fetch over plain HTTP: a snapshot of
// everything the slideshow can show, the address at which guests reach the
// server, and a QR code of that address. Public: no organiser session needed.
#pragma once

#include "db/settings_store.hpp"
#include "http/router.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombrix::db {
class Engine;
}
namespace ombrix::services {
class DisplayFeed;
}

namespace ombrix::api {

// The machine's LAN address: the interface of the default route, else the
// host name's address, else "127.0.0.1". The second step asks the resolver,
// which on a venue network without DNS may wait for seconds: never on the
// event loop (see LanAddress).
std::string _detect_local_ip();

// The LAN address kept fresh off the event loop: a thread of its own runs the
// detection at start and then every refresh period; the display endpoints
// read the latest result and never wait for the resolver.
class LanAddress {
 public:
  static constexpr std::chrono::seconds REFRESH{10};

  explicit LanAddress(std::function<std::string()> detect = _detect_local_ip,
                      std::chrono::milliseconds refresh = REFRESH);
  // Stops the refreshing (a detection under way finishes on its own).
  ~LanAddress();
  LanAddress(const LanAddress&) = delete;
  LanAddress& operator=(const LanAddress&) = delete;

  // The latest detected address; before the first detection has finished,
  // the default route's interface when the system tells it at once (no
  // resolver), else "127.0.0.1".
  std::string current() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct DisplayContext {
  db::Engine& engine;
  services::DisplayFeed& feed;      // what the slideshow shows, and its settings
  const std::string& project_name;  // the join label when none is set
  const LanAddress& lan;            // the join address behind "localhost"
};

// The guest page's address worked out from the request, ending in "/";
// "localhost" and "127.0.0.1" become the LAN address.
std::string client_url_for(const http::Request& request, const std::function<std::string()>& detect_ip);

// {client_url, qr_url, qr_enabled, join_label, join_qr_mode, join_custom_url}
nlohmann::ordered_json join_record(const http::Request& request, const settings_store::SettingsMap* settings,
                                   const std::string& project_name, const std::function<std::string()>& detect_ip);

std::vector<http::Route> display_routes(const DisplayContext& c);

}  // namespace ombrix::api
