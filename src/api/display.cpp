/*
 * Works out the address guests should open and serves it to the screens as JSON and as a QR code,
 * next to the slideshow snapshot. client_url_for derives the address from the request, join_record
 * lays the stored join settings over it, and the QR endpoints encode the result. A request made
 * through a local name needs the machine's LAN address, which LanAddress refreshes on its own
 * thread and hands over under a mutex. Settings that cannot be read do not stop the join
 * endpoints, which then use the defaults.
 */
#include "api/display.hpp"

#include "core/text.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "platform/network.hpp"
#include "services/display_clock.hpp"
#include "services/qr_code.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace ombrix::api {

using Json = nlohmann::ordered_json;

namespace {

// Compares text, not addresses: only these two spellings count as this machine, and a peer written
// any other way has its forwarded scheme ignored.
bool is_loopback_peer(const std::string& ip) { return ip == "127.0.0.1" || ip == "::1"; }

struct HostPort {
  std::string host;
  std::optional<int> port;
};

// "name", "name:8080", "[::1]:8080" -> host (lower case) and port.
HostPort split_host(std::string_view authority) {
  HostPort hp;
  // An IPv6 host keeps its brackets, so it can go straight back into a URL: "[::1]:8080" gives
  // host "[::1]" and leaves "8080" to parse. Without a closing bracket the whole text is the host
  // and there is no port.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    hp.host = std::string(authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1));
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      authority = authority.substr(close + 2);
    else
      authority = {};
  } else {
    size_t colon = authority.rfind(':');
    hp.host = std::string(authority.substr(0, colon));
    authority = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  }
  if (!authority.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(authority.data(), authority.data() + authority.size(), p);
    // The port counts only if the whole remainder is a number: "80a", or a value too large for
    // int, leaves it unset.
    if (ec == std::errc() && ptr == authority.data() + authority.size()) hp.port = p;
  }
  hp.host = ascii_lower(std::move(hp.host));
  return hp;
}

}  // namespace

// An address on the Internet, only looked up in the routing table.
constexpr const char* kRouteProbe = "1.1.1.1";

std::string _detect_local_ip() {
  // The interface a datagram to 1.1.1.1 would leave by (nothing is sent, and
  // the system answers from its routing table at once), else the address of
  // the machine's own name, else loopback.
  if (auto route = platform::local_ipv4_toward(kRouteProbe)) return *route;
  if (auto named = platform::host_name_ipv4()) return *named;
  return "127.0.0.1";
}

// The mutex guards latest and stopping. detect and refresh are set before the thread starts and
// only read afterwards, so they need no lock. Owner and thread each hold a shared_ptr, and the
// state lives until the last of them lets go.
struct LanAddress::Shared {
  std::function<std::string()> detect;
  std::chrono::milliseconds refresh;
  std::mutex mutex;
  std::condition_variable wake;
  std::string latest;  // empty until the first detection
  bool stopping = false;
};

// The thread is never joined and may still be inside detect after this object is gone, so detect
// must own whatever it uses or refer to things that live until the process ends.
LanAddress::LanAddress(std::function<std::string()> detect, std::chrono::milliseconds refresh)
    : shared_(std::make_shared<Shared>()) {
  shared_->detect = std::move(detect);
  shared_->refresh = refresh;
  // Detached, holding the shared state: a resolver that hangs delays no one,
  // not even the server's shutdown.
  std::thread([shared = shared_] {
    std::unique_lock lock(shared->mutex);
    while (!shared->stopping) {
      // Detection runs with the mutex released; otherwise current() and the destructor would wait
      // for a slow resolver.
      lock.unlock();
      std::string address;
      try {
        address = shared->detect();
      } catch (...) {
      }
      lock.lock();
      // A detection that threw or found nothing leaves address empty, and the last good result
      // stays in use.
      if (!address.empty()) shared->latest = std::move(address);
      // Sleeps for one refresh period, but a stop ends the wait at once. The predicate makes the
      // thread ignore spurious wake-ups.
      shared->wake.wait_for(lock, shared->refresh, [&] { return shared->stopping; });
    }
  }).detach();
}

LanAddress::~LanAddress() {
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex, so the change cannot fall between the thread's test of the predicate
    // and its sleep, where the notification would be lost.
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
}

std::string LanAddress::current() const {
  {
    std::lock_guard lock(shared_->mutex);
    // Returns a copy made under the lock. The fallback below runs after the lock is released, so
    // the thread can store its result meanwhile.
    if (!shared_->latest.empty()) return shared_->latest;
  }
  return platform::local_ipv4_toward(kRouteProbe).value_or("127.0.0.1");
}

// Scheme and authority come from the request and are then normalised. With a plain target and Host
// "LocalHost:8080", the scheme is http, the host becomes whatever detect_ip returns and port 8080
// is kept. A forwarded scheme list such as "HTTPS, http" counts as "https".
std::string client_url_for(const http::Request& request, const std::function<std::string()>& detect_ip) {
  std::string scheme = "http";
  std::string authority = request.header("host").value_or("");
  // An absolute target names scheme and host itself.
  if (auto sep = request.target.find("://"); sep != std::string::npos && request.target.front() != '/') {
    // The test for a leading slash keeps a path with "://" in its query from passing for an
    // absolute target. Finding "://" also means the target is not empty, so front() is valid.
    scheme = ascii_lower(request.target.substr(0, sep));
    std::string rest = request.target.substr(sep + 3);
    authority = rest.substr(0, rest.find('/'));
  } else if (auto proto = request.header("x-forwarded-proto"); proto && is_loopback_peer(request.peer_ip)) {
    // A proxy on this machine tells how the browser reached it.
    scheme = ascii_lower(std::string(trim_ascii(std::string_view(*proto).substr(0, proto->find(',')))));
  }
  HostPort hp = split_host(authority);
  // A request without a host counts as "localhost" and so ends up with the LAN address too.
  std::string host = hp.host.empty() ? "localhost" : hp.host;
  if (host == "localhost" || host == "127.0.0.1") host = detect_ip();
  std::string base = scheme + "://" + host;
  const int default_port = scheme == "https" ? 443 : 80;
  // A port is written only when it differs from the scheme's own: 443 disappears under https, yet
  // stays under http.
  if (hp.port && *hp.port != default_port) base += ":" + std::to_string(*hp.port);
  return base + "/";
}

Json join_record(const http::Request& request, const settings_store::SettingsMap* settings,
                 const std::string& project_name, const std::function<std::string()>& detect_ip) {
  Json record;
  const std::string client_url = client_url_for(request, detect_ip);
  // These start values stand when settings is null, and for the QR flag, mode and custom address
  // also when the key is missing.
  bool qr_enabled = defaults::DISPLAY_QR_ENABLED;
  std::string label = project_name;
  std::string mode(defaults::JOIN_QR_MODE);
  std::string custom(defaults::JOIN_CUSTOM_URL);
  if (settings) {
    if (auto v = settings_store::lookup(*settings, keys::DISPLAY_QR_ENABLED)) qr_enabled = iequals_ascii(*v, "true");
    label = settings_store::join_label(*settings, project_name);
    // A blank mode keeps the default; " Custom " is read as "custom".
    if (auto v = settings_store::lookup(*settings, keys::JOIN_QR_MODE); v && !is_blank_text(*v))
      mode = ascii_lower(std::string(trim_space(*v)));
    if (auto v = settings_store::lookup(*settings, keys::JOIN_CUSTOM_URL)) custom = trim_space(*v);
  }
  std::string qr_url = client_url;
  if (mode == "custom" && !custom.empty()) {
    if (!starts_with_ascii_ci(custom, "http://") && !starts_with_ascii_ci(custom, "https://")) custom = "http://" + custom;
    if (custom.back() != '/') custom += "/";
    qr_url = custom;
  }
  record["client_url"] = client_url;
  record["qr_url"] = qr_url;
  record["qr_enabled"] = qr_enabled;
  record["join_label"] = label;
  record["join_qr_mode"] = mode;
  record["join_custom_url"] = custom;
  return record;
}

namespace {

// Width of the blank border around the code, counted in QR modules.
constexpr int kDisplayQuietModules = 2;
constexpr int kPrintQuietModules = 4;

// The QR code of the join address as a PNG answer.
http::Response join_qr(const http::Request& req, const settings_store::SettingsMap* settings,
                       const std::string& project_name, const std::function<std::string()>& lan_ip, int quiet_modules) {
  Json join = join_record(req, settings, project_name, lan_ip);
  std::string text = join["qr_url"].get<std::string>();
  if (text.empty()) text = join["client_url"].get<std::string>();
  auto png = services::qr_png(text, 10, quiet_modules);
  // A custom address can have any length, so qr_png may return no image; the request then gets a
  // 400.
  if (!png) throw http::HttpError(400, "Adresse trop longue pour un QR code");
  return http::Response::text(std::move(*png), 200, "image/png");
}

}  // namespace

std::vector<http::Route> display_routes(const DisplayContext& c) {
  // Takes a copy of c, as the handlers do. Its members are references, so the engine, feed,
  // project name and LanAddress themselves must outlive the routes.
  auto settings_or_null = [c]() -> std::optional<settings_store::SettingsMap> {
    try {
      auto session = c.engine.session();
      return c.feed.display_settings(session);
    } catch (...) {
      return std::nullopt;  // unreadable settings leave the defaults
    }
  };
  std::function<std::string()> lan_ip = [&lan = c.lan] { return lan.current(); };
  return {
      {"GET", "/display/current",
       [c](http::Request&) -> Task<http::Response> {
         auto session = c.engine.session();
         auto [settings, posts] = c.feed.snapshot(session);
         Json body;
         // Only the exact text "true" selects the slideshow, whereas the QR flag is compared
         // without regard to case.
         body["mode"] = settings_store::lookup(settings, keys::SLIDESHOW_ENABLED).value_or("") == "true"
                            ? "slideshow"
                            : std::string(defaults::SNAPSHOT_MODE_WITHOUT_SLIDESHOW);
         body["playlist"] = Json::array();
         for (const auto& p : posts) body["playlist"].push_back(p.to_json());
         body["settings"] = Json::object();
         // This endpoint needs no login, so the settings pass through public_settings and are not
         // copied out whole.
         for (const auto& [k, v] : settings_store::public_settings(settings)) body["settings"][k] = v;
         body["server_ts"] = db::now_seconds();
         co_return http::Response::json(body);
       }},
      {"GET", "/display/info",
       [c, settings_or_null, lan_ip](http::Request& req) -> Task<http::Response> {
         auto settings = settings_or_null();
         co_return http::Response::json(
             join_record(req, settings ? &*settings : nullptr, c.project_name, lan_ip));
       }},
      {"GET", "/display/qr.png",
       [c, settings_or_null, lan_ip](http::Request& req) -> Task<http::Response> {
         auto settings = settings_or_null();
         if (settings) {
           auto enabled = settings_store::lookup(*settings, keys::DISPLAY_QR_ENABLED);
           // Only a stored value other than "true" hides the code. A missing key or unreadable
           // settings still serve it.
           if (enabled && !iequals_ascii(*enabled, "true")) co_return http::Response::empty(404);
         }
         co_return join_qr(req, settings ? &*settings : nullptr, c.project_name, lan_ip, kDisplayQuietModules);
       }},
      // The organiser's printed table cards: the same address whether or not
      // the display shows its code, with the standard quiet border for paper.
      {"GET", "/admin/join/qr.png",
       [c, settings_or_null, lan_ip](http::Request& req) -> Task<http::Response> {
         auto settings = settings_or_null();
         co_return join_qr(req, settings ? &*settings : nullptr, c.project_name, lan_ip, kPrintQuietModules);
       }},
  };
}

}  // namespace ombrix::api
