/*
 * Checks the address that guests are told to open. client_url_for derives it from the request,
 * calling the supplied function for a LAN address when the host is of no use to other devices, and
 * join_record combines that result with the stored settings. The last tests cover where the LAN
 * address comes from: a direct detection, and LanAddress, which detects on its own thread while
 * callers keep getting an answer.
 */
#include "api/display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using namespace ombrix;

namespace {

// An empty host adds no Host header at all, which is the missing-header case. The path stays fixed
// even when the target is changed, because the cases vary only the target.
http::Request request(std::string host, std::string peer = "192.168.1.20", std::string target = "/api/v1/display/info",
                      std::vector<std::pair<std::string, std::string>> extra = {}) {
  http::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.path = "/api/v1/display/info";
  r.peer_ip = std::move(peer);
  if (!host.empty()) r.headers.emplace_back("Host", std::move(host));
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

// A fixed answer keeps the expected addresses independent of the machine that runs the tests.
std::string lan() { return "10.1.2.3"; }

}  // namespace

TEST(JoinAddress, ClientUrlFromTheRequest) {
  struct Case {
    http::Request req;
    const char* expected;
  };
  const Case cases[] = {
      {request("127.0.0.1"), "http://10.1.2.3/"},
      {request("127.0.0.1:80"), "http://10.1.2.3/"},
      {request("localhost:8080"), "http://10.1.2.3:8080/"},
      {request("Fete.Local:8080"), "http://fete.local:8080/"},
      {request("192.168.1.5"), "http://192.168.1.5/"},
      {request(""), "http://10.1.2.3/"},
      {request("[::1]:8080"), "http://[::1]:8080/"},
      {request("x", "1.2.3.4", "https://party.example:443/api/v1/display/info"), "https://party.example/"},
      {request("x", "1.2.3.4", "https://party.example:8443/x"), "https://party.example:8443/"},
      {request("party.example", "127.0.0.1", "/i", {{"X-Forwarded-Proto", "https"}}), "https://party.example/"},
      {request("party.example:443", "127.0.0.1", "/i", {{"X-Forwarded-Proto", "https"}}), "https://party.example/"},
      {request("party.example", "8.8.8.8", "/i", {{"X-Forwarded-Proto", "https"}}), "http://party.example/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::client_url_for(c.req, lan), c.expected) << c.req.header("host").value_or("") << " " << c.req.target;
}

TEST(JoinAddress, RecordFromTheSettings) {
  struct Case {
    settings_store::SettingsMap settings;
    bool qr_enabled;
    const char* label;
    const char* mode;
    const char* custom;
    const char* qr_url;
  };
  const Case cases[] = {
      {{}, true, "Ombrix", "ip", "", "http://fete.local/"},
      {{{"display_qr_enabled", ""}, {"join_label", "   "}, {"join_qr_mode", " "}}, false, "Ombrix", "ip", "", "http://fete.local/"},
      {{{"display_qr_enabled", "TRUE"}, {"join_label", "  Rejoignez  "}}, true, "Rejoignez", "ip", "", "http://fete.local/"},
      {{{"display_qr_enabled", "no"}}, false, "Ombrix", "ip", "", "http://fete.local/"},
      {{{"join_qr_mode", " Custom "}, {"join_custom_url", " mariage.lan "}}, true, "Ombrix", "custom", "http://mariage.lan/", "http://mariage.lan/"},
      {{{"join_qr_mode", "custom"}, {"join_custom_url", "HTTPS://Site.org/join/"}}, true, "Ombrix", "custom", "HTTPS://Site.org/join/", "HTTPS://Site.org/join/"},
      {{{"join_qr_mode", "custom"}, {"join_custom_url", ""}}, true, "Ombrix", "custom", "", "http://fete.local/"},
      {{{"join_qr_mode", "auto"}, {"join_custom_url", "x.lan"}}, true, "Ombrix", "auto", "x.lan", "http://fete.local/"},
      {{{"join_qr_mode", "weird"}}, true, "Ombrix", "weird", "", "http://fete.local/"},
  };
  for (const auto& c : cases) {
    auto j = api::join_record(request("fete.local"), &c.settings, "Ombrix", lan);
    EXPECT_EQ(j["client_url"], "http://fete.local/");
    EXPECT_EQ(j["qr_enabled"], c.qr_enabled) << c.label << c.mode;
    EXPECT_EQ(j["join_label"], c.label);
    EXPECT_EQ(j["join_qr_mode"], c.mode);
    EXPECT_EQ(j["join_custom_url"], c.custom);
    EXPECT_EQ(j["qr_url"], c.qr_url);
  }
  // unreadable settings keep the defaults
  auto j = api::join_record(request("fete.local"), nullptr, "Ombrix", lan);
  EXPECT_EQ(j["qr_enabled"], true);
  EXPECT_EQ(j["join_qr_mode"], "ip");
}

// The real address depends on the machine, so the test asks only for a non-empty answer.
TEST(JoinAddress, LanDetectionNeverFails) { EXPECT_FALSE(api::_detect_local_ip().empty()); }

// The address is detected on a thread of its own: while the detection hangs
// (a resolver without DNS) the address is answered at once from the routing
// table (or loopback); then the detected one, refreshed on its period.
TEST(JoinAddress, LanAddressIsDetectedOffTheLoopAndKeptFresh) {
  // Shared by the test and the detecting thread; the mutex guards both the flag and the counter.
  struct Resolver {
    std::mutex mutex;
    std::condition_variable answer;
    bool hanging = true;
    int calls = 0;
  };
  auto resolver = std::make_shared<Resolver>();  // outlives the test if the thread does
  auto detect = [resolver] {
    std::unique_lock lock(resolver->mutex);
    resolver->answer.wait(lock, [&] { return !resolver->hanging; });
    return "10.0.0." + std::to_string(++resolver->calls);
  };
  auto lan = std::make_unique<api::LanAddress>(detect, std::chrono::milliseconds(5));
  // Detection is still blocked here, and only the code below releases it, so a current() that
  // waited for it would hang the test.
  const std::string meanwhile = lan->current();
  EXPECT_FALSE(meanwhile.empty());
  EXPECT_EQ(meanwhile.rfind("10.0.0.", 0), std::string::npos);
  {
    // The flag changes under the lock, so the waiting thread cannot check it, miss the
    // notification and then sleep on.
    std::lock_guard lock(resolver->mutex);
    resolver->hanging = false;
  }
  resolver->answer.notify_all();
  // Polls about every millisecond, up to 5000 times, then reports the condition once more, so a
  // slow machine has several seconds before the test fails.
  auto wait_until = [&](auto done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  EXPECT_TRUE(wait_until([&] { return lan->current().rfind("10.0.0.", 0) == 0; }));
  const std::string detected = lan->current();
  EXPECT_TRUE(wait_until([&] { return lan->current() != detected; }));  // detected again later
}
