#include "hub/client_registry.hpp"

#include <iterator>

namespace ombrix::hub {

ClientRecord* ClientRegistry::find(const std::string& sid) {
  auto it = index_.find(sid);
  return it == index_.end() ? nullptr : &it->second->second;
}

const ClientRecord* ClientRegistry::find(const std::string& sid) const {
  auto it = index_.find(sid);
  return it == index_.end() ? nullptr : &it->second->second;
}

void ClientRegistry::add(const std::string& sid, ClientRecord record) {
  remove(sid);
  order_.emplace_back(sid, std::move(record));
  index_.emplace(sid, std::prev(order_.end()));
}

void ClientRegistry::remove(const std::string& sid) {
  auto it = index_.find(sid);
  if (it == index_.end()) return;
  order_.erase(it->second);
  index_.erase(it);
}

}  // namespace ombrix::hub
