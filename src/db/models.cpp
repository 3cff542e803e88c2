/*
 * Maps each record struct to its database table and back, and offers the per-table operations
 * built on that mapping. One constexpr list of columns per struct drives everything: the SELECT,
 * INSERT and UPDATE texts, the binding of parameters, the reading of result rows and the JSON
 * form. The functions in the namespaces at the end are mostly thin calls into these templates,
 * with hand-written SQL where a whole row is not the unit. They all run on the caller's DbSession,
 * whose transaction begins with the first statement, reads included, and nothing here commits:
 * that is left to the caller. The *_from_json functions go the other way, checking a document
 * member by member before a row is built.
 */
#include "db/models.hpp"

#include <array>
#include <chrono>
#include <type_traits>

namespace ombrix::db {

double now_seconds() {
  using namespace std::chrono;
  // Wall-clock time, which can step backwards when the system clock is set; it stamps rows and is
  // unfit for measuring intervals.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void bind_all(SQLite::Statement& stmt, std::initializer_list<SqlValue> params) {
  // SQLite numbers its parameters from 1, while result columns are numbered from 0 (see read_row).
  int i = 1;
  for (const auto& p : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          // bind with an index and no value binds NULL.
          if constexpr (std::is_same_v<T, std::nullptr_t>) stmt.bind(i);
          else if constexpr (std::is_same_v<T, std::int64_t>) stmt.bind(i, static_cast<std::int64_t>(v));
          else stmt.bind(i, v);
        },
        p);
    ++i;
  }
}

namespace {

// ---------------------------------------------------------------- column tables

// One column of a record's table: its name and the member that holds it.
template <class Row>
struct Column {
  using Member = std::variant<std::int64_t Row::*, double Row::*, std::string Row::*,
                              std::optional<std::int64_t> Row::*, std::optional<std::string> Row::*>;
  const char* name;
  // The variant lists the field types a record may have. Visiting it gives the exact type at
  // compile time, which selects the branch in bind_column, read_row and row_json. A further type
  // needs an alternative here and its own branch in read_row, whose last else treats whatever
  // remains as optional text.
  Member member;
};

// Each record's table, its columns in column order. With `assigned_key` the
// first column is the integer key `id`, which the database assigns when a row
// is inserted with 0.
template <class Row>
struct Table;

template <>
struct Table<Post> {
  static constexpr const char* name = "posts";
  static constexpr bool assigned_key = true;
  // The position in this list is the contract: entry i is result column i and INSERT parameter i +
  // 1, and entry 0 is the key that UPDATE puts in its WHERE. A column added here enters the SQL
  // and the JSON together, so the table in the database must already have it.
  static constexpr std::array<Column<Post>, 11> columns{{
      {"id", &Post::id},
      {"pseudo", &Post::pseudo},
      {"message", &Post::message},
      {"filename", &Post::filename},
      {"filetype", &Post::filetype},
      {"status", &Post::status},
      {"display_order", &Post::display_order},
      {"duration", &Post::duration},
      {"timestamp", &Post::timestamp},
      {"ip", &Post::ip},
      {"mac", &Post::mac},
  }};
};

template <>
struct Table<Setting> {
  static constexpr const char* name = "settings";
  // The key is text chosen by the caller, so insert_row must bind it as given. Setting has no
  // member `id`; this flag, tested with if constexpr, is what keeps that code from being compiled
  // for it.
  static constexpr bool assigned_key = false;
  static constexpr std::array<Column<Setting>, 2> columns{{{"key", &Setting::key}, {"value", &Setting::value}}};
};

template <>
struct Table<BannedMac> {
  static constexpr const char* name = "banned_macs";
  static constexpr bool assigned_key = false;
  static constexpr std::array<Column<BannedMac>, 2> columns{
      {{"mac", &BannedMac::mac}, {"banned_at", &BannedMac::banned_at}}};
};

template <>
struct Table<ModerationLog> {
  static constexpr const char* name = "moderation_logs";
  static constexpr bool assigned_key = true;
  static constexpr std::array<Column<ModerationLog>, 8> columns{{
      {"id", &ModerationLog::id},
      {"post_id", &ModerationLog::post_id},
      {"created_at", &ModerationLog::created_at},
      {"input_type", &ModerationLog::input_type},
      {"score", &ModerationLog::score},
      {"decision", &ModerationLog::decision},
      {"mode", &ModerationLog::mode},
      {"reasons", &ModerationLog::reasons},
  }};
};

template <>
struct Table<Team> {
  static constexpr const char* name = "blindtest_teams";
  static constexpr bool assigned_key = true;
  static constexpr std::array<Column<Team>, 3> columns{
      {{"id", &Team::id}, {"name", &Team::name}, {"status", &Team::status}}};
};

template <>
struct Table<Player> {
  static constexpr const char* name = "blindtest_players";
  static constexpr bool assigned_key = true;
  static constexpr std::array<Column<Player>, 5> columns{{
      {"id", &Player::id},
      {"name", &Player::name},
      {"session_id", &Player::session_id},
      {"points", &Player::points},
      {"team_id", &Player::team_id},
  }};
};

template <class T>
Json opt(const std::optional<T>& v) {
  // An absent value becomes an explicit null, so the member is present in the object either way.
  return v ? Json(*v) : Json(nullptr);
}

// "a, b, c" of the table's columns (from `first` on), and as many "?".
template <class Row>
std::string column_names(std::size_t first = 0, const char* suffix = "") {
  std::string out;
  for (std::size_t i = first; i < Table<Row>::columns.size(); ++i) {
    // Compared with `first`, not 0, so that a list starting at column 1 gets no leading comma. For
    // Team, first = 1 and suffix " = ?" give "name = ?, status = ?".
    if (i > first) out += ", ";
    out += Table<Row>::columns[i].name;
    out += suffix;
  }
  return out;
}

template <class Row>
const std::string& select_sql() {
  // Built once per record type, on first use. Columns are named rather than taken with *, so
  // result column i matches columns[i] whatever the physical order in the table. For Team: "SELECT
  // id, name, status FROM blindtest_teams".
  static const std::string sql = "SELECT " + column_names<Row>() + " FROM " + Table<Row>::name;
  return sql;
}

template <class Row>
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string marks;
    // One mark per column, the key included: Team gives "?, ?, ?".
    for (std::size_t i = 0; i < Table<Row>::columns.size(); ++i) marks += i ? ", ?" : "?";
    return "INSERT INTO " + std::string(Table<Row>::name) + " (" + column_names<Row>() + ") VALUES (" + marks + ")";
  }();
  return sql;
}

// Every column but the key set, the key last.
template <class Row>
const std::string& update_sql() {
  // For Team this gives "UPDATE blindtest_teams SET name = ?, status = ? WHERE id = ?". As column
  // 0 is left out of SET, column i is parameter i, and the key is the last parameter, 3 here;
  // update_row binds by that rule.
  static const std::string sql = "UPDATE " + std::string(Table<Row>::name) + " SET " + column_names<Row>(1, " = ?") +
                                 " WHERE " + Table<Row>::columns[0].name + " = ?";
  return sql;
}

template <class Row>
void bind_column(SQLite::Statement& st, int index, const Row& row, const Column<Row>& column) {
  std::visit(
      [&](auto member) {
        const auto& v = row.*member;
        using T = std::decay_t<decltype(v)>;
        // Optional members are unwrapped first: a value is bound as itself, an empty one as NULL.
        if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<std::int64_t>>) {
          if (v) st.bind(index, *v);
          else st.bind(index);
        } else {
          st.bind(index, v);
        }
      },
      column.member);
}

// Reads the row the statement currently stands on, so executeStep() must just have returned true,
// and the statement must select exactly the columns of select_sql in that order. Every member is
// overwritten, defaults such as the current time included.
template <class Row>
Row read_row(SQLite::Statement& st) {
  Row row;
  for (std::size_t i = 0; i < Table<Row>::columns.size(); ++i) {
    const SQLite::Column c = st.getColumn(static_cast<int>(i));
    std::visit(
        [&](auto member) {
          auto& v = row.*member;
          using T = std::decay_t<decltype(v)>;
          // A NULL in a plain numeric column reads as 0; only the optional members keep NULL apart
          // from a value, hence their isNull() tests.
          if constexpr (std::is_same_v<T, std::int64_t>) v = c.getInt64();
          else if constexpr (std::is_same_v<T, double>) v = c.getDouble();
          else if constexpr (std::is_same_v<T, std::string>) v = c.getString();
          else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) v = c.isNull() ? T() : T(c.getInt64());
          else v = c.isNull() ? T() : T(c.getString());
        },
        Table<Row>::columns[i].member);
  }
  return row;
}

template <class Row>
Json row_json(const Row& row) {
  Json j;
  // ordered_json keeps insertion order, so walking the column list is what puts the members in
  // column order.
  for (const auto& column : Table<Row>::columns) {
    std::visit(
        [&](auto member) {
          const auto& v = row.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::optional<std::string>> || std::is_same_v<T, std::optional<std::int64_t>>)
            j[column.name] = opt(v);
          else j[column.name] = v;
        },
        column.member);
  }
  return j;
}

// Runs the record's SELECT with `tail` appended after a space: posts::get(s, 5) becomes "SELECT
// id, ... FROM posts WHERE id = ?" with 5 bound. The tail is SQL text, so values belong in
// `params`, one for each "?" and in the same order. The rows are all read into memory before the
// return, and without an ORDER BY in the tail their order is not guaranteed.
template <class Row>
std::vector<Row> select_rows(DbSession& s, std::string_view tail, std::initializer_list<SqlValue> params) {
  std::string sql = select_sql<Row>();
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  auto st = s.prepare(sql);
  bind_all(st, params);
  std::vector<Row> rows;
  while (st.executeStep()) rows.push_back(read_row<Row>(st));
  return rows;
}

template <class Row>
void insert_row(DbSession& s, Row& row) {
  auto st = s.prepare(insert_sql<Row>());
  const auto& columns = Table<Row>::columns;
  for (std::size_t i = 0; i < columns.size(); ++i) bind_column(st, static_cast<int>(i + 1), row, columns[i]);
  if constexpr (Table<Row>::assigned_key) {
    // Must follow the loop, which has just bound the 0 itself to parameter 1; NULL in its place
    // asks the database to choose the key. A nonzero id stays bound, so restored rows keep their
    // ids.
    if (row.id == 0) st.bind(1);  // the database's next id
  }
  st.exec();
  // The last id belongs to the connection, so it is read before any other insert can run on it. If
  // exec() throws, row.id keeps its former value.
  if constexpr (Table<Row>::assigned_key) row.id = s.last_insert_id();
}

// Writes every column but the key from `row`, so a copy read earlier also puts back its old values
// in columns the caller did not mean to change. An id that matches no row changes nothing and
// raises no error.
template <class Row>
void update_row(DbSession& s, const Row& row) {
  auto st = s.prepare(update_sql<Row>());
  const auto& columns = Table<Row>::columns;
  for (std::size_t i = 1; i < columns.size(); ++i) bind_column(st, static_cast<int>(i), row, columns[i]);
  // The key goes last, after the SET values: for Team, name is 1, status is 2 and id is 3.
  bind_column(st, static_cast<int>(columns.size()), row, columns[0]);
  st.exec();
}

// Takes the vector by value so that the first row can be moved out instead of copied. The query
// has already read all its matches, so this suits conditions that match one row at most.
template <class Row>
std::optional<Row> first_of(std::vector<Row> rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// JSON readers for restoring rows: the values as the document holds them.
std::int64_t json_int(const nlohmann::json& v, const char* name) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  // true counts as 1 and false as 0.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float passes only when it holds a whole number: 3.0 gives 3, while 3.5 is cut to 3,
    // differs from it and falls through to the throw.
    if (d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
  }
  throw std::invalid_argument(std::string(name) + ": entier attendu");
}

double json_real(const nlohmann::json& v, const char* name) {
  // Whole numbers are accepted too (5 gives 5.0), but booleans are not, unlike in json_int.
  if (v.is_number()) return v.get<double>();
  throw std::invalid_argument(std::string(name) + ": nombre attendu");
}

std::string json_text(const nlohmann::json& v, const char* name) {
  // Nothing is converted to text: a number or a null throws, so callers test for null first where
  // a column may be left out.
  if (v.is_string()) return v.get<std::string>();
  throw std::invalid_argument(std::string(name) + ": texte attendu");
}

}  // namespace

// ---------------------------------------------------------------- JSON forms

Json Post::to_json() const { return row_json(*this); }

Json Setting::to_json() const { return row_json(*this); }

Json BannedMac::to_json() const { return row_json(*this); }

Json ModerationLog::to_json() const { return row_json(*this); }

Json Team::to_json() const { return row_json(*this); }

Json Player::to_json() const { return row_json(*this); }

// Builds a post from its JSON form. Only pseudo and ip are required; any other member that is
// missing or null keeps the default of Post, such as status "pending", filename "none" and the
// current time as timestamp. Nothing is stored: the caller inserts the result.
Post post_from_json(const nlohmann::json& j) {
  if (!j.is_object()) throw std::invalid_argument("publication: objet attendu");
  Post p;
  // Null counts as missing, so the nulls that to_json writes for an empty message or mac read back
  // as empty optionals. contains() must come first, since at() throws on a missing member.
  auto has = [&](const char* k) { return j.contains(k) && !j.at(k).is_null(); };
  // Without an id the post keeps 0, which makes insert_row ask the database for one.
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
  // Only the presence of mac is tested here; a null mac passes this line and is refused by
  // json_text.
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
  // A team without a status keeps the default "approved".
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
  // Missing or null means no team. The id is taken as it stands, without checking that such a team
  // exists.
  if (j.contains("team_id") && !j.at("team_id").is_null()) p.team_id = json_int(j.at("team_id"), "team_id");
  return p;
}

// ---------------------------------------------------------------- posts

namespace posts {

std::vector<Post> select(DbSession& s, std::string_view tail, std::initializer_list<SqlValue> params) {
  return select_rows<Post>(s, tail, params);
}

std::optional<Post> get(DbSession& s, std::int64_t id) { return first_of(select(s, "WHERE id = ?", {id})); }

void insert(DbSession& s, Post& p) { insert_row(s, p); }

void update(DbSession& s, const Post& p) { update_row(s, p); }

// Uses one prepared statement for the whole list. With ids {7, none, 9}, post 7 gets 0 and post 9
// gets 2. An id listed twice ends with its last position: {7, 9, 7} leaves 7 at 2 and 9 at 1.
// Posts that are not listed keep their old display_order, which may then equal a new one.
void renumber(DbSession& s, const std::vector<std::optional<std::int64_t>>& ids) {
  auto st = s.prepare("UPDATE posts SET display_order = ? WHERE id = ?");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i]) continue;
    st.bind(1, static_cast<std::int64_t>(i));
    st.bind(2, static_cast<std::int64_t>(*ids[i]));
    st.exec();
    // A statement that has run must be reset before it can be bound and run again.
    st.reset();
  }
}

void remove(DbSession& s, std::int64_t id) {
  auto st = s.prepare("DELETE FROM posts WHERE id = ?");
  st.bind(1, static_cast<std::int64_t>(id));
  st.exec();
}

void remove_all(DbSession& s) { s.exec("DELETE FROM posts"); }

// Returns the column as stored: the default "none" of posts without a file is included, and
// repeated names are not merged.
std::vector<std::string> filenames(DbSession& s) {
  std::vector<std::string> names;
  auto st = s.prepare("SELECT filename FROM posts");
  while (st.executeStep()) names.push_back(st.getColumn(0).getString());
  return names;
}

}  // namespace posts

// ---------------------------------------------------------------- banned_macs

namespace banned_macs {

std::vector<BannedMac> all(DbSession& s) { return select_rows<BannedMac>(s, "", {}); }

bool contains(DbSession& s, const std::string& mac) {
  auto st = s.prepare("SELECT 1 FROM banned_macs WHERE mac = ?");
  st.bind(1, mac);
  // The query yields a row only when the device is banned, so the first step is the answer and the
  // value 1 is never read.
  return st.executeStep();
}

void insert(DbSession& s, const BannedMac& ban) {
  // insert_row takes a non-const row because it may write back an id. This table has no assigned
  // key, so the copy serves only to accept a const argument.
  BannedMac row = ban;
  insert_row(s, row);
}

bool remove(DbSession& s, const std::string& mac) {
  auto st = s.prepare("DELETE FROM banned_macs WHERE mac = ?");
  st.bind(1, mac);
  // exec() returns the number of rows changed, so the result is true only when there was a ban to
  // lift.
  return st.exec() > 0;
}

void remove_all(DbSession& s) { s.exec("DELETE FROM banned_macs"); }

}  // namespace banned_macs

// ---------------------------------------------------------------- moderation_logs

namespace moderation_logs {

// Any id the caller set is discarded, and the id of the new row is written back into `l`.
void insert(DbSession& s, ModerationLog& l) {
  l.id = 0;  // always a new row
  insert_row(s, l);
}

std::vector<ModerationLog> select(DbSession& s, std::string_view tail, std::initializer_list<SqlValue> params) {
  return select_rows<ModerationLog>(s, tail, params);
}

// Read through the post_id index (the unary + keeps the planner off the
// input_type index, which would walk the whole log).
std::vector<ModerationLog> newest_of_stored_posts(DbSession& s) {
  // The inner query numbers the rows of each post and input type from the newest, and the query
  // around it keeps number 1, since a window function cannot be tested in the WHERE of its own
  // SELECT. If rows 10 and 12 share post, type and created_at, the id breaks the tie and 12 is
  // kept. Rows with a null post_id drop out, as NULL is IN no list. Everything sits inside "id IN
  // (...)" to fit the fixed SELECT of select_rows, and the final ORDER BY is needed because IN
  // carries no order.
  return select_rows<ModerationLog>(
      s,
      "WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER (PARTITION BY post_id, input_type"
      " ORDER BY created_at DESC, id DESC) AS rank FROM moderation_logs"
      " WHERE post_id IN (SELECT id FROM posts) AND +input_type IN ('text', 'image', 'video'))"
      " WHERE rank = 1) ORDER BY created_at DESC, id DESC",
      {});
}

}  // namespace moderation_logs

// ---------------------------------------------------------------- teams

namespace teams {

std::vector<Team> select(DbSession& s, std::string_view tail, std::initializer_list<SqlValue> params) {
  return select_rows<Team>(s, tail, params);
}

std::optional<Team> get(DbSession& s, std::int64_t id) { return first_of(select(s, "WHERE id = ?", {id})); }

void insert(DbSession& s, Team& t) { insert_row(s, t); }

void update(DbSession& s, const Team& t) { update_row(s, t); }

void remove(DbSession& s, std::int64_t id) {
  // Players are detached before the team is deleted, so that no player row points at a team that
  // is gone. Both statements belong to the session's one transaction and take effect together at
  // the caller's commit.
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
  return select_rows<Player>(s, tail, params);
}

std::optional<Player> get(DbSession& s, std::int64_t id) { return first_of(select(s, "WHERE id = ?", {id})); }

std::optional<Player> by_session_id(DbSession& s, const std::string& session_id) {
  // The result is empty when no player has this session id.
  return first_of(select(s, "WHERE session_id = ?", {session_id}));
}

void insert(DbSession& s, Player& p) { insert_row(s, p); }

void update(DbSession& s, const Player& p) { update_row(s, p); }

void remove(DbSession& s, std::int64_t id) {
  auto st = s.prepare("DELETE FROM blindtest_players WHERE id = ?");
  st.bind(1, static_cast<std::int64_t>(id));
  st.exec();
}

void remove_all(DbSession& s) { s.exec("DELETE FROM blindtest_players"); }

}  // namespace players

// ---------------------------------------------------------------- player_devices

namespace player_devices {

void link(DbSession& s, const std::string& session_id, const std::string& device_id) {
  // Clears the links whose player is gone. This covers every session, not just this one, so the
  // player's own row must be stored by the time of the next call, or the link made below is swept
  // away then.
  s.exec("DELETE FROM blindtest_player_devices WHERE session_id NOT IN (SELECT session_id FROM blindtest_players)");
  // A row that clashes on a unique key is replaced instead of raising an error.
  auto st = s.prepare("INSERT OR REPLACE INTO blindtest_player_devices (session_id, device_id) VALUES (?, ?)");
  st.bind(1, session_id);
  st.bind(2, device_id);
  st.exec();
}

std::optional<std::string> banned_device(DbSession& s, const std::string& session_id) {
  // The ban list is joined at the moment of the question, so a ban made after the registration
  // counts, and a lifted ban stops counting, without touching the link.
  auto st = s.prepare(
      "SELECT d.device_id FROM blindtest_player_devices d JOIN banned_macs b ON b.mac = d.device_id"
      " WHERE d.session_id = ?");
  st.bind(1, session_id);
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

}  // namespace player_devices

}  // namespace ombrix::db
