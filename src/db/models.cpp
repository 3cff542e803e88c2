#include "db/models.hpp"

#include <chrono>

namespace ombrix::db {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void bind_all(SQLite::Statement& stmt, std::initializer_list<SqlValue> params) {
  int i = 1;
  for (const auto& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) stmt.bind(i);
          else if constexpr (std::is_same_v<T, std::int64_t>) stmt.bind(i, static_cast<std::int64_t>(v));
          else stmt.bind(i, v);
        },
        p);
    ++i;
  }
}

namespace {

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

std::optional<std::int64_t> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

void bind_opt(SQLite::Statement& st, int i, const std::optional<std::string>& v) {
  if (v) st.bind(i, *v);
  else st.bind(i);
}

void bind_opt(SQLite::Statement& st, int i, const std::optional<std::int64_t>& v) {
  if (v) st.bind(i, static_cast<std::int64_t>(*v));
  else st.bind(i);
}

template <class Row, class Read>
std::vector<Row> run_select(DbSession& s, std::string_view columns_from, std::string_view tail,
                            std::initializer_list<SqlValue> params, Read read) {
  std::string sql(columns_from);
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  auto st = s.prepare(sql);
  bind_all(st, params);
  std::vector<Row> rows;
  while (st.executeStep()) rows.push_back(read(st));
  return rows;
}

// JSON readers for restoring rows: the values as the document holds them.
std::int64_t json_int(const nlohmann::json& v, const char* name) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  throw std::invalid_argument(std::string(name) + ": entier attendu");
}

double json_real(const nlohmann::json& v, const char* name) {
  if (v.is_number()) return v.get<double>();
  throw std::invalid_argument(std::string(name) + ": nombre attendu");
}

std::string json_text(const nlohmann::json& v, const char* name) {
  if (v.is_string()) return v.get<std::string>();
  throw std::invalid_argument(std::string(name) + ": texte attendu");
}

const char* kPostColumns =
    "SELECT id, pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip, mac FROM posts";

Post read_post(SQLite::Statement& st) {
  Post p;
  p.id = st.getColumn(0).getInt64();
  p.pseudo = st.getColumn(1).getString();
  p.message = opt_text(st.getColumn(2));
  p.filename = st.getColumn(3).getString();
  p.filetype = st.getColumn(4).getString();
  p.status = st.getColumn(5).getString();
  p.display_order = st.getColumn(6).getInt64();
  p.duration = st.getColumn(7).getDouble();
  p.timestamp = st.getColumn(8).getDouble();
  p.ip = st.getColumn(9).getString();
  p.mac = opt_text(st.getColumn(10));
  return p;
}

const char* kLogColumns =
    "SELECT id, post_id, created_at, input_type, score, decision, mode, reasons FROM moderation_logs";

ModerationLog read_log(SQLite::Statement& st) {
  ModerationLog l;
  l.id = st.getColumn(0).getInt64();
  l.post_id = opt_int(st.getColumn(1));
  l.created_at = st.getColumn(2).getDouble();
  l.input_type = st.getColumn(3).getString();
  l.score = st.getColumn(4).getDouble();
  l.decision = st.getColumn(5).getString();
  l.mode = st.getColumn(6).getString();
  l.reasons = st.getColumn(7).getString();
  return l;
}

const char* kTeamColumns = "SELECT id, name, status FROM blindtest_teams";

Team read_team(SQLite::Statement& st) {
  return Team{st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString()};
}

const char* kPlayerColumns = "SELECT id, name, session_id, points, team_id FROM blindtest_players";

Player read_player(SQLite::Statement& st) {
  return Player{st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString(),
                st.getColumn(3).getInt64(), opt_int(st.getColumn(4))};
}

}  // namespace

// ---------------------------------------------------------------- JSON forms

Json Post::to_json() const {
  Json j;
  j["id"] = id;
  j["pseudo"] = pseudo;
  j["message"] = opt(message);
  j["filename"] = filename;
  j["filetype"] = filetype;
  j["status"] = status;
  j["display_order"] = display_order;
  j["duration"] = duration;
  j["timestamp"] = timestamp;
  j["ip"] = ip;
  j["mac"] = opt(mac);
  return j;
}

Json Setting::to_json() const {
  Json j;
  j["key"] = key;
  j["value"] = value;
  return j;
}

Json BannedMac::to_json() const {
  Json j;
  j["mac"] = mac;
  j["banned_at"] = banned_at;
  return j;
}

Json ModerationLog::to_json() const {
  Json j;
  j["id"] = id;
  j["post_id"] = opt(post_id);
  j["created_at"] = created_at;
  j["input_type"] = input_type;
  j["score"] = score;
  j["decision"] = decision;
  j["mode"] = mode;
  j["reasons"] = reasons;
  return j;
}

Json Team::to_json() const {
  Json j;
  j["id"] = id;
  j["name"] = name;
  j["status"] = status;
  return j;
}

Json Player::to_json() const {
  Json j;
  j["id"] = id;
  j["name"] = name;
  j["session_id"] = session_id;
  j["points"] = points;
  j["team_id"] = opt(team_id);
  return j;
}

Post post_from_json(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("publication: objet attendu");
  Post p;
  auto has = [&](const char* k) { return j.contains(k) && !j.at(k).is_null(); };
  if (has("id")) p.id = json_int(j.at("id"), "id");
  p.pseudo = has("pseudo") ? json_text(j.at("pseudo"), "pseudo") : throw std::invalid_argument("pseudo manquant");
  if (has("message")) p.message = json_text(j.at("message"), "message");
  if (has("filename")) p.filename = json_text(j.at("filename"), "filename");
  if (has("filetype")) p.filetype = json_text(j.at("filetype"), "filetype");
  if (has("status")) p.status = json_text(j.at("status"), "status");
  if (has("display_order")) p.display_order = json_int(j.at("display_order"), "display_order");
  if (has("duration")) p.duration = json_real(j.at("duration"), "duration");
  if (has("timestamp")) p.timestamp = json_real(j.at("timestamp"), "timestamp");
  p.ip = has("ip") ? json_text(j.at("ip"), "ip") : throw std::invalid_argument("ip manquant");
  if (has("mac")) p.mac = json_text(j.at("mac"), "mac");
  return p;
}

BannedMac banned_mac_from_json(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("mac")) throw std::invalid_argument("appareil banni: objet avec mac attendu");
  BannedMac b;
  b.mac = json_text(j.at("mac"), "mac");
  if (j.contains("banned_at") && !j.at("banned_at").is_null()) b.banned_at = json_real(j.at("banned_at"), "banned_at");
  return b;
}

Team team_from_json(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("name")) throw std::invalid_argument("équipe: objet avec name attendu");
  Team t;
  if (j.contains("id") && !j.at("id").is_null()) t.id = json_int(j.at("id"), "id");
  t.name = json_text(j.at("name"), "name");
  if (j.contains("status") && !j.at("status").is_null()) t.status = json_text(j.at("status"), "status");
  return t;
}

Player player_from_json(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("name") || !j.contains("session_id"))
    throw std::invalid_argument("joueur: objet avec name et session_id attendu");
  Player p;
  if (j.contains("id") && !j.at("id").is_null()) p.id = json_int(j.at("id"), "id");
  p.name = json_text(j.at("name"), "name");
  p.session_id = json_text(j.at("session_id"), "session_id");
  if (j.contains("points") && !j.at("points").is_null()) p.points = json_int(j.at("points"), "points");
  if (j.contains("team_id") && !j.at("team_id").is_null()) p.team_id = json_int(j.at("team_id"), "team_id");
  return p;
}

// ---------------------------------------------------------------- posts

namespace posts {

std::vector<Post> select(DbSession& s, std::string_view tail, std::initializer_list<SqlValue> params) {
  return run_select<Post>(s, kPostColumns, tail, params, read_post);
}

std::optional<Post> get(DbSession& s, std::int64_t id) {
  auto rows = select(s, "WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

void insert(DbSession& s, Post& p) {
  auto st = s.prepare(
      "INSERT INTO posts (id, pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip, mac)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (p.id) st.bind(1, static_cast<std::int64_t>(p.id));
  else st.bind(1);
  st.bind(2, p.pseudo);
  bind_opt(st, 3, p.message);
  st.bind(4, p.filename);
  st.bind(5, p.filetype);
  st.bind(6, p.status);
  st.bind(7, static_cast<std::int64_t>(p.display_order));
  st.bind(8, p.duration);
  st.bind(9, p.timestamp);
  st.bind(10, p.ip);
  bind_opt(st, 11, p.mac);
  st.exec();
  p.id = s.last_insert_id();
}

void update(DbSession& s, const Post& p) {
  auto st = s.prepare(
      "UPDATE posts SET pseudo = ?, message = ?, filename = ?, filetype = ?, status = ?, display_order = ?,"
      " duration = ?, timestamp = ?, ip = ?, mac = ? WHERE id = ?");
  st.bind(1, p.pseudo);
  bind_opt(st, 2, p.message);
  st.bind(3, p.filename);
  st.bind(4, p.filetype);
  st.bind(5, p.status);
  st.bind(6, static_cast<std::int64_t>(p.display_order));
  st.bind(7, p.duration);
  st.bind(8, p.timestamp);
  st.bind(9, p.ip);
  bind_opt(st, 10, p.mac);
  st.bind(11, static_cast<std::int64_t>(p.id));
  st.exec();
}

void renumber(DbSession& s, const std::vector<std::optional<std::int64_t>>& ids) {
  auto st = s.prepare("UPDATE posts SET display_order = ? WHERE id = ?");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i]) continue;
    st.bind(1, static_cast<std::int64_t>(i));
    st.bind(2, static_cast<std::int64_t>(*ids[i]));
    st.exec();
    st.reset();
  }
}

void remove(DbSession& s, std::int64_t id) {
  auto st = s.prepare("DELETE FROM posts WHERE id = ?");
  st.bind(1, static_cast<std::int64_t>(id));
  st.exec();
}

void remove_all(DbSession& s) { s.exec("DELETE FROM posts"); }

std::vector<std::string> filenames(DbSession& s) {
  std::vector<std::string> names;
  auto st = s.prepare("SELECT filename FROM posts");
  while (st.executeStep()) names.push_back(st.getColumn(0).getString());
  return names;
}

}  // namespace posts

// ---------------------------------------------------------------- banned_macs

namespace banned_macs {

std::vector<BannedMac> all(DbSession& s) {
  return run_select<BannedMac>(s, "SELECT mac, banned_at FROM banned_macs", "", {}, [](SQLite::Statement& st) {
    return BannedMac{st.getColumn(0).getString(), st.getColumn(1).getDouble()};
  });
}

bool contains(DbSession& s, const std::string& mac) {
  auto st = s.prepare("SELECT 1 FROM banned_macs WHERE mac = ?");
  st.bind(1, mac);
  return st.executeStep();
}

void insert(DbSession& s, const BannedMac& ban) {
  auto st = s.prepare("INSERT INTO banned_macs (mac, banned_at) VALUES (?, ?)");
  st.bind(1, ban.mac);
  st.bind(2, ban.banned_at);
  st.exec();
}

bool remove(DbSession& s, const std::string& mac) {
  auto st = s.prepare("DELETE FROM banned_macs WHERE mac = ?");
  st.bind(1, mac);
  return st.exec() > 0;
}

void remove_all(DbSession& s) { s.exec("DELETE FROM banned_macs"); }

}  // namespace banned_macs

// ---------------------------------------------------------------- moderation_logs

namespace moderation_logs {

void insert(DbSession& s, ModerationLog& l) {
  auto st = s.prepare(
      "INSERT INTO moderation_logs (post_id, created_at, input_type, score, decision, mode, reasons)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)");
  bind_opt(st, 1, l.post_id);
  st.bind(2, l.created_at);
  st.bind(3, l.input_type);
  st.bind(4, l.score);
  st.bind(5, l.decision);
  st.bind(6, l.mode);
  st.bind(7, l.reasons);
  st.exec();
  l.id = s.last_insert_id();
}

std::vector<ModerationLog> select(DbSession& s, std::string_view tail, std::initializer_list<SqlValue> params) {
  return run_select<ModerationLog>(s, kLogColumns, tail, params, read_log);
}

}  // namespace moderation_logs

// ---------------------------------------------------------------- teams

namespace teams {

std::vector<Team> select(DbSession& s, std::string_view tail, std::initializer_list<SqlValue> params) {
  return run_select<Team>(s, kTeamColumns, tail, params, read_team);
}

std::optional<Team> get(DbSession& s, std::int64_t id) {
  auto rows = select(s, "WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

void insert(DbSession& s, Team& t) {
  auto st = s.prepare("INSERT INTO blindtest_teams (id, name, status) VALUES (?, ?, ?)");
  if (t.id) st.bind(1, static_cast<std::int64_t>(t.id));
  else st.bind(1);
  st.bind(2, t.name);
  st.bind(3, t.status);
  st.exec();
  t.id = s.last_insert_id();
}

void update(DbSession& s, const Team& t) {
  auto st = s.prepare("UPDATE blindtest_teams SET name = ?, status = ? WHERE id = ?");
  st.bind(1, t.name);
  st.bind(2, t.status);
  st.bind(3, static_cast<std::int64_t>(t.id));
  st.exec();
}

void remove(DbSession& s, std::int64_t id) {
  auto orphan = s.prepare("UPDATE blindtest_players SET team_id = NULL WHERE team_id = ?");
  orphan.bind(1, static_cast<std::int64_t>(id));
  orphan.exec();
  auto st = s.prepare("DELETE FROM blindtest_teams WHERE id = ?");
  st.bind(1, static_cast<std::int64_t>(id));
  st.exec();
}

void remove_all(DbSession& s) { s.exec("DELETE FROM blindtest_teams"); }

}  // namespace teams

// ---------------------------------------------------------------- players

namespace players {

std::vector<Player> select(DbSession& s, std::string_view tail, std::initializer_list<SqlValue> params) {
  return run_select<Player>(s, kPlayerColumns, tail, params, read_player);
}

std::optional<Player> get(DbSession& s, std::int64_t id) {
  auto rows = select(s, "WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::optional<Player> by_session_id(DbSession& s, const std::string& session_id) {
  auto rows = select(s, "WHERE session_id = ?", {session_id});
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

void insert(DbSession& s, Player& p) {
  auto st = s.prepare("INSERT INTO blindtest_players (id, name, session_id, points, team_id) VALUES (?, ?, ?, ?, ?)");
  if (p.id) st.bind(1, static_cast<std::int64_t>(p.id));
  else st.bind(1);
  st.bind(2, p.name);
  st.bind(3, p.session_id);
  st.bind(4, static_cast<std::int64_t>(p.points));
  bind_opt(st, 5, p.team_id);
  st.exec();
  p.id = s.last_insert_id();
}

void update(DbSession& s, const Player& p) {
  auto st = s.prepare("UPDATE blindtest_players SET name = ?, session_id = ?, points = ?, team_id = ? WHERE id = ?");
  st.bind(1, p.name);
  st.bind(2, p.session_id);
  st.bind(3, static_cast<std::int64_t>(p.points));
  bind_opt(st, 4, p.team_id);
  st.bind(5, static_cast<std::int64_t>(p.id));
  st.exec();
}

void remove(DbSession& s, std::int64_t id) {
  auto st = s.prepare("DELETE FROM blindtest_players WHERE id = ?");
  st.bind(1, static_cast<std::int64_t>(id));
  st.exec();
}

void remove_all(DbSession& s) { s.exec("DELETE FROM blindtest_players"); }

}  // namespace players

}  // namespace ombrix::db
