// The organiser's client list kept grouped as the registry changes, against
// the list built afresh by walking the registry: the same text after every
// one of a long run of random connects, registrations, relabels and
// disconnects (first connections of an address leaving included).
#include "hub/client_registry.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using ombrix::hub::ClientRecord;
using ombrix::hub::ClientRegistry;
using Json = nlohmann::ordered_json;

namespace {

// The list as the organiser's page is told it: walk in connection order,
// organisers left out, one group per address created at its first record,
// later identifiers and labels other than "Visiteur" overriding earlier ones.
Json walked(const ClientRegistry& registry) {
  struct Group {
    std::string sid, ip;
    std::optional<std::string> mac;
    std::string pseudo = "Visiteur";
    double connected_at;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_ip;
  registry.for_each([&](const std::string& sid, const ClientRecord& r) {
    if (r.admin) return;
    auto [it, fresh] = by_ip.try_emplace(r.ip, groups.size());
    if (fresh) groups.push_back(Group{sid, r.ip, std::nullopt, "Visiteur", r.connected_at});
    Group& g = groups[it->second];
    if (!r.device_id.empty()) g.mac = r.device_id;
    if (!r.pseudo.empty() && r.pseudo != "Visiteur") g.pseudo = r.pseudo;
  });
  Json out = Json::array();
  for (const auto& g : groups)
    out.push_back({{"sid", g.sid}, {"ip", g.ip}, {"mac", g.mac ? Json(*g.mac) : Json(nullptr)},
                   {"pseudo", g.pseudo}, {"connected_at", g.connected_at}});
  return out;
}

}  // namespace

TEST(ClientRegistry, TheGroupedListFollowsEveryChange) {
  ClientRegistry registry;
  EXPECT_EQ(registry.clients_list_json(), "[]");
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<std::string> live;
  int next = 0;
  const char* labels[] = {"Visiteur", "Écran Géant", "Équipe team_a", ""};
  for (int step = 0; step < 4000; ++step) {
    const int op = pick(10);
    if (op < 4 || live.empty()) {
      std::string sid = "s" + std::to_string(next++);
      registry.add(sid, ClientRecord{"10.0.0." + std::to_string(pick(12)), pick(3) == 0 ? "dev-" + sid : "",
                                     static_cast<double>(step), pick(8) == 0, pick(8) == 0 ? "Admin" : "Visiteur"});
      live.push_back(sid);
    } else if (op < 7) {
      auto at = live.begin() + pick(static_cast<int>(live.size()));
      registry.remove(*at);
      live.erase(at);
    } else if (op < 8) {
      registry.set_device_id(live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))], "d" + std::to_string(step));
    } else {
      registry.set_pseudo(live[static_cast<std::size_t>(pick(static_cast<int>(live.size())))], labels[pick(4)]);
    }
    ASSERT_EQ(Json::parse(registry.clients_list_json()), walked(registry)) << "after step " << step;
  }
  std::vector<std::string> admins;
  registry.for_each([&](const std::string& sid, const ClientRecord& r) {
    if (r.admin) admins.push_back(sid);
  });
  EXPECT_EQ(registry.admin_sids(), admins);
}
