// connected_clients: the live connections the hub knows of, in order of
// connection, with what the handlers learnt of each (address, device, the
// organiser's flag, the label shown in the organiser's list). Lives on the
// event loop; no lock.
//
// It also keeps the organiser's client list in its grouped form, up to date
// with every change: the visitors' connections (organisers left out) grouped
// by address, each group standing for its first connection, with the last
// device identifier and the last label other than "Visiteur" of its members.
// Each group keeps its entry encoded; a change re-encodes only the groups it
// touched, so that the list costs a copy of the encoded entries however many
// connections there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
  static constexpr const char* kVisitorLabel = "Visiteur";

  const ClientRecord* find(const std::string& sid) const;
  void add(const std::string& sid, ClientRecord record);
  void remove(const std::string& sid);
  // What the handlers learn of a connection later; nothing when it is gone.
  void set_device_id(const std::string& sid, std::string device_id);
  void set_pseudo(const std::string& sid, std::string pseudo);
  std::size_t size() const { return order_.size(); }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& e : order_) f(e.sid, e.record);
  }

  // The organiser connections, in order of connection.
  std::vector<std::string> admin_sids() const;
  // The organiser's list as the text of a JSON array, one entry per address
  // in order of its first connection: {"sid", "ip", "mac" (text or null),
  // "pseudo", "connected_at"}.
  std::string clients_list_json();

 private:
  struct Entry {
    std::uint64_t seq;  // order of connection
    std::string sid;
    ClientRecord record;
  };
  using Position = std::list<Entry>::iterator;
  struct Group {
    std::string ip;
    std::map<std::uint64_t, Position> members;  // in order of connection
    std::string encoded;                        // its entry; empty when it must be encoded again
  };

  Group* group_of(const Entry& e);
  void join_group(Position p);
  void leave_group(Position p);
  static std::string encode(const Group& g);

  std::list<Entry> order_;
  std::unordered_map<std::string, Position> index_;
  std::uint64_t next_seq_ = 0;
  std::map<std::uint64_t, std::string> admins_;  // seq -> sid
  std::unordered_map<std::string, Group> groups_;  // visitors, by address
  std::map<std::uint64_t, Group*> group_order_;    // by the seq of each group's first member
};

}  // namespace ombrix::hub
