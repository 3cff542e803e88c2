// The records of the six tables, their JSON form (one member per column, in
// column order) and the table operations every area of the server uses.
//
// SQL text here is fixed by the code; values always travel as bound
// parameters.
#pragma once

#include "db/database.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix::db {

using Json = nlohmann::ordered_json;
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Unix time in seconds, with fraction.
double now_seconds();

void bind_all(SQLite::Statement& stmt, std::initializer_list<SqlValue> params);

struct Post {
  std::int64_t id = 0;  // 0: not stored yet
  std::string pseudo;
  std::optional<std::string> message;
  std::string filename = "none";
  std::string filetype = "text";
  std::string status = "pending";
  std::int64_t display_order = 0;
  double duration = 0.0;
  double timestamp = now_seconds();
  std::string ip;
  std::optional<std::string> mac;

  Json to_json() const;
  bool operator==(const Post&) const = default;
};

// Organiser messages are stored as posts. What tells them apart is their
// device identifier: no guest post fills that column (guests are known by
// their address), archives and restores keep it, and these two values cannot
// be a device's. It also says what becomes of the message once taken down.
namespace organiser {
inline constexpr std::string_view PASSING_MAC = "organisateur";     // leaves the playlist
inline constexpr std::string_view KEPT_MAC = "organisateur:garde";  // stays as an approved slide
inline bool is_message(const Post& p) { return p.mac && (*p.mac == PASSING_MAC || *p.mac == KEPT_MAC); }
inline bool leaves_when_released(const Post& p) { return p.mac && *p.mac == PASSING_MAC; }
}  // namespace organiser

struct Setting {
  std::string key;
  std::string value;
  Json to_json() const;
};

struct BannedMac {
  std::string mac;
  double banned_at = now_seconds();
  Json to_json() const;
};

struct ModerationLog {
  std::int64_t id = 0;
  std::optional<std::int64_t> post_id;
  double created_at = now_seconds();
  std::string input_type;
  double score = 0.0;
  std::string decision;
  std::string mode;
  std::string reasons;
  Json to_json() const;
};

struct Team {
  std::int64_t id = 0;
  std::string name;
  std::string status = "approved";
  Json to_json() const;
};

struct Player {
  std::int64_t id = 0;
  std::string name;
  std::string session_id;
  std::int64_t points = 0;
  std::optional<std::int64_t> team_id;
  Json to_json() const;
};

// Rows from JSON objects of the same form (members that are not columns are
// ignored; a missing id is assigned by the database). Throw on a wrong type.
Post post_from_json(const nlohmann::json& j);
BannedMac banned_mac_from_json(const nlohmann::json& j);
Team team_from_json(const nlohmann::json& j);
Player player_from_json(const nlohmann::json& j);

namespace posts {
// `tail` is what follows "FROM posts" (conditions, order, limit).
std::vector<Post> select(DbSession& s, std::string_view tail = "", std::initializer_list<SqlValue> params = {});
std::optional<Post> get(DbSession& s, std::int64_t id);
void insert(DbSession& s, Post& post);  // assigns post.id when it is 0
void update(DbSession& s, const Post& post);
// Each listed id's display_order becomes its position in the list; ids of no
// post are skipped (their position is still used up). Nothing for an absent id.
void renumber(DbSession& s, const std::vector<std::optional<std::int64_t>>& ids);
void remove(DbSession& s, std::int64_t id);
void remove_all(DbSession& s);
// The `filename` of every post, in table order.
std::vector<std::string> filenames(DbSession& s);
}  // namespace posts

namespace banned_macs {
std::vector<BannedMac> all(DbSession& s);
bool contains(DbSession& s, const std::string& mac);
void insert(DbSession& s, const BannedMac& ban);
bool remove(DbSession& s, const std::string& mac);
void remove_all(DbSession& s);
}  // namespace banned_macs

namespace moderation_logs {
void insert(DbSession& s, ModerationLog& log);
std::vector<ModerationLog> select(DbSession& s, std::string_view tail = "", std::initializer_list<SqlValue> params = {});
// The newest row (created_at, then id) of each post still stored and each
// input type among "text", "image" and "video", newest first: at most three
// rows a post, however many rows the log has gathered (it is never pruned,
// and keeps the rows of deleted posts).
std::vector<ModerationLog> newest_of_stored_posts(DbSession& s);
}  // namespace moderation_logs

namespace teams {
std::vector<Team> select(DbSession& s, std::string_view tail = "", std::initializer_list<SqlValue> params = {});
std::optional<Team> get(DbSession& s, std::int64_t id);
void insert(DbSession& s, Team& team);  // throws SQLite::Exception on a taken name
void update(DbSession& s, const Team& team);
// Players of the team lose their team (team_id null) and keep their points.
void remove(DbSession& s, std::int64_t id);
void remove_all(DbSession& s);
}  // namespace teams

namespace players {
std::vector<Player> select(DbSession& s, std::string_view tail = "", std::initializer_list<SqlValue> params = {});
std::optional<Player> get(DbSession& s, std::int64_t id);
std::optional<Player> by_session_id(DbSession& s, const std::string& session_id);
void insert(DbSession& s, Player& player);
void update(DbSession& s, const Player& player);
void remove(DbSession& s, std::int64_t id);
void remove_all(DbSession& s);
}  // namespace players

// The device (its normalised id) from which each player registered: a ban of
// that device reaches the player, whichever connection speaks for it. Kept
// beside blindtest_players, whose columns are fixed; a link whose player is
// gone names nobody and is dropped at the next registration.
namespace player_devices {
void link(DbSession& s, const std::string& session_id, const std::string& device_id);
// The banned device of the player of `session_id`; nothing when that player
// registered from no device or from one that is not banned.
std::optional<std::string> banned_device(DbSession& s, const std::string& session_id);
}  // namespace player_devices

}  // namespace ombrix::db
