/*
 * Keeps connections in a list under rising sequence numbers, with an index from sid to list
 * position. Organisers are also noted in admins_, visitors in a group for their address, and
 * group_order_ points at each group under its first member's number. Changes to a group clear its
 * encoded text, which clients_list_json fills in again before joining the entries.
 */
#include "hub/client_registry.hpp"

#include <nlohmann/json.hpp>

#include <iterator>

namespace ombrix::hub {

namespace {
std::string json_text(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }
}  // namespace

const ClientRecord* ClientRegistry::find(const std::string& sid) const {
  auto it = index_.find(sid);
  return it == index_.end() ? nullptr : &it->second->record;
}

void ClientRegistry::add(const std::string& sid, ClientRecord record) {
  // A sid already present loses its old entry and goes to the end under a new number; without
  // this, emplace would leave the index on the old entry.
  remove(sid);
  order_.push_back(Entry{next_seq_++, sid, std::move(record)});
  Position p = std::prev(order_.end());
  index_.emplace(sid, p);
  if (p->record.admin) admins_.emplace(p->seq, sid);
  else join_group(p);
}

void ClientRegistry::remove(const std::string& sid) {
  auto it = index_.find(sid);
  if (it == index_.end()) return;
  Position p = it->second;
  // The flag and the address are still those add() saw, since find() gives only const access and
  // no setter touches them.
  if (p->record.admin) admins_.erase(p->seq);
  else leave_group(p);
  order_.erase(p);
  index_.erase(it);
}

void ClientRegistry::set_device_id(const std::string& sid, std::string device_id) {
  auto it = index_.find(sid);
  if (it == index_.end()) return;
  it->second->record.device_id = std::move(device_id);
  if (Group* g = group_of(*it->second)) g->encoded.clear();
}

void ClientRegistry::set_pseudo(const std::string& sid, std::string pseudo) {
  auto it = index_.find(sid);
  if (it == index_.end()) return;
  it->second->record.pseudo = std::move(pseudo);
  if (Group* g = group_of(*it->second)) g->encoded.clear();
}

std::vector<std::string> ClientRegistry::admin_sids() const {
  std::vector<std::string> out;
  out.reserve(admins_.size());
  for (const auto& [seq, sid] : admins_) out.push_back(sid);
  return out;
}

ClientRegistry::Group* ClientRegistry::group_of(const Entry& e) {
  if (e.record.admin) return nullptr;
  auto it = groups_.find(e.record.ip);
  return it == groups_.end() ? nullptr : &it->second;
}

void ClientRegistry::join_group(Position p) {
  auto [it, fresh] = groups_.try_emplace(p->record.ip);
  Group& g = it->second;
  g.members.emplace(p->seq, p);
  g.encoded.clear();
  if (fresh) {
    g.ip = p->record.ip;
    // Rehashing groups_ does not move its elements, so this pointer holds until the group is
    // erased.
    group_order_.emplace(p->seq, &g);
  }
}

void ClientRegistry::leave_group(Position p) {
  auto it = groups_.find(p->record.ip);
  if (it == groups_.end()) return;
  Group& g = it->second;
  // Read before the erase: with members 3, 7 and 9, removing 3 moves the group to key 7, while
  // removing 7 leaves it at key 3.
  const bool was_first = g.members.begin()->first == p->seq;
  g.members.erase(p->seq);
  g.encoded.clear();
  if (was_first) group_order_.erase(p->seq);
  if (g.members.empty()) {
    groups_.erase(it);
    return;
  }
  // the next connection of the address now stands for it, at its own place
  if (was_first) group_order_.emplace(g.members.begin()->first, &g);
}

std::string ClientRegistry::encode(const Group& g) {
  const Entry& first = *g.members.begin()->second;
  const std::string* mac = nullptr;
  const std::string* pseudo = nullptr;
  for (const auto& [seq, member] : g.members) {  // later members override earlier ones
    if (!member->record.device_id.empty()) mac = &member->record.device_id;
    // Empty and default labels do not override: "Ana" followed by "Visiteur" stays "Ana".
    if (!member->record.pseudo.empty() && member->record.pseudo != kVisitorLabel) pseudo = &member->record.pseudo;
  }
  nlohmann::ordered_json entry;
  entry["sid"] = first.sid;
  entry["ip"] = g.ip;
  entry["mac"] = mac ? nlohmann::ordered_json(*mac) : nlohmann::ordered_json(nullptr);
  entry["pseudo"] = pseudo ? *pseudo : std::string(kVisitorLabel);
  entry["connected_at"] = first.record.connected_at;
  return json_text(entry);
}

std::string ClientRegistry::clients_list_json() {
  // Two brackets, then each entry with a comma: entries of 10 and 20 bytes reserve 34 for the 33
  // written.
  std::size_t size = 2;
  for (auto& [seq, g] : group_order_) {
    if (g->encoded.empty()) g->encoded = encode(*g);
    size += g->encoded.size() + 1;
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (const auto& [seq, g] : group_order_) {
    if (out.size() > 1) out += ',';
    out += g->encoded;
  }
  out += ']';
  return out;
}

}  // namespace ombrix::hub
