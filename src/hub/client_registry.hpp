// connected_clients: the live connections the hub knows of, in order of
// connection, with what the handlers learnt of each (address, device, the
// organiser's flag, the label shown in the organiser's list). Lives on the
// event loop; no lock.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace ombrix::hub {

// One live connection.
struct ClientRecord {
  std::string ip;         // peer address of the transport
  std::string device_id;  // normalised; empty while unknown
  double connected_at = 0.0;
  bool admin = false;
  std::string pseudo;     // "Admin", "Visiteur", or the label of a room joined
};

class ClientRegistry {
 public:
  ClientRecord* find(const std::string& sid);
  const ClientRecord* find(const std::string& sid) const;
  void add(const std::string& sid, ClientRecord record);
  void remove(const std::string& sid);
  std::size_t size() const { return order_.size(); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& [sid, record] : order_) f(sid, record);
  }

 private:
  std::list<std::pair<std::string, ClientRecord>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, ClientRecord>>::iterator> index_;
};

}  // namespace ombrix::hub
