/*
 * Takes a guest's heart through checks that grow dearer, from the payload's shape over the
 * registered device and its allowance to one query, then has the service count it and sends the
 * sender the new total. A check that fails ends the coroutine without a word.
 */
#include "hub_handlers/reactions.hpp"

#include "db/database.hpp"
#include "db/setting_keys.hpp"
#include "hub/client_registry.hpp"
#include "hub/events.hpp"
#include "services/reactions.hpp"

namespace ombrix::hub {

Task<void> post_reaction(ReactionsContext c, const std::string& sid, const Json* payload) {
  if (!payload || !payload->is_object()) co_return;
  auto member = payload->find("post_id");
  if (member == payload->end() || !member->is_number_integer()) co_return;
  const auto post_id = member->get<std::int64_t>();
  const ClientRecord* record = c.clients.find(sid);
  if (!record || record->device_id.empty()) co_return;
  if (!c.reactions.admit(record->device_id, sid)) co_return;

  auto session = c.engine.session();
  // One row answers three questions: no row means that the id is unknown or its post has another
  // status, column 1 is NULL when the setting has no row, and column 2 is 1 for a banned device, 0
  // otherwise.
  auto st = session.prepare(
      "SELECT p.timestamp, (SELECT value FROM settings WHERE key = ?),"
      " EXISTS (SELECT 1 FROM banned_macs WHERE mac = ?)"
      " FROM posts p WHERE p.id = ? AND p.status IN ('approved', 'active')");
  st.bind(1, std::string(keys::REACTIONS_ENABLED));
  st.bind(2, record->device_id);
  st.bind(3, static_cast<std::int64_t>(post_id));
  if (!st.executeStep()) co_return;  // not a post of the playlist
  const double timestamp = st.getColumn(0).getDouble();
  // on when the row is absent, as by default, or "true"
  const bool enabled = st.getColumn(1).isNull() || st.getColumn(1).getString() == defaults::REACTIONS_ENABLED;
  const bool banned = st.getColumn(2).getInt() != 0;
  if (!enabled || banned) co_return;
  const std::int64_t total = c.reactions.count(post_id, timestamp);
  if (total == 0) co_return;  // the server is stopping
  Json counted = Json::object();
  counted["post_id"] = post_id;
  counted["total"] = total;
  events::reaction_counted(c.emitter, sid, counted);
}

}  // namespace ombrix::hub
