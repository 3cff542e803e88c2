/*
 * Keeps the SQL of the event's tables as a fixed list and runs the missing part of it at start-up.
 * init_db walks the list in order, looks each name up in SQLite's own catalogue and creates what
 * is absent. Presence is judged by table name alone, so a column or index added to an entry
 * reaches only databases that do not have that table yet.
 */
#include "db/schema.hpp"

namespace ombrix::db {

const std::vector<TableDefinition>& table_definitions() {
  // Built on the first call and shared by reference afterwards. Each name must equal the one in
  // its CREATE TABLE text, because init_db searches for the name but executes the text.
  static const std::vector<TableDefinition> tables = {
      {"posts",
       "CREATE TABLE posts ("
       " id INTEGER NOT NULL PRIMARY KEY,"
       " pseudo TEXT NOT NULL,"
       " message TEXT,"
       " filename TEXT NOT NULL,"
       " filetype TEXT NOT NULL,"
       " status TEXT NOT NULL,"
       " display_order INTEGER NOT NULL,"
       " duration REAL NOT NULL,"
       " timestamp REAL NOT NULL,"
       " ip TEXT NOT NULL,"
       " mac TEXT)",
       {"CREATE INDEX ix_posts_pseudo ON posts (pseudo)",
        "CREATE INDEX ix_posts_status ON posts (status)",
        "CREATE INDEX ix_posts_display_order ON posts (display_order)"}},
      {"settings",
       "CREATE TABLE settings ("
       " key TEXT NOT NULL PRIMARY KEY,"
       " value TEXT NOT NULL)",
       {}},
      {"banned_macs",
       "CREATE TABLE banned_macs ("
       " mac TEXT NOT NULL PRIMARY KEY,"
       " banned_at REAL NOT NULL)",
       {}},
      {"moderation_logs",
       "CREATE TABLE moderation_logs ("
       " id INTEGER NOT NULL PRIMARY KEY,"
       " post_id INTEGER,"
       " created_at REAL NOT NULL,"
       " input_type TEXT NOT NULL,"
       " score REAL NOT NULL,"
       " decision TEXT NOT NULL,"
       " mode TEXT NOT NULL,"
       " reasons TEXT NOT NULL)",
       {"CREATE INDEX ix_moderation_logs_post_id ON moderation_logs (post_id)",
        "CREATE INDEX ix_moderation_logs_created_at ON moderation_logs (created_at)",
        "CREATE INDEX ix_moderation_logs_input_type ON moderation_logs (input_type)",
        "CREATE INDEX ix_moderation_logs_decision ON moderation_logs (decision)",
        "CREATE INDEX ix_moderation_logs_mode ON moderation_logs (mode)"}},
      {"blindtest_teams",
       "CREATE TABLE blindtest_teams ("
       " id INTEGER NOT NULL PRIMARY KEY,"
       " name TEXT NOT NULL UNIQUE,"
       " status TEXT NOT NULL)",
       {"CREATE INDEX ix_blindtest_teams_name ON blindtest_teams (name)"}},
      {"blindtest_players",
       "CREATE TABLE blindtest_players ("
       " id INTEGER NOT NULL PRIMARY KEY,"
       " name TEXT NOT NULL,"
       " session_id TEXT NOT NULL UNIQUE,"
       " points INTEGER NOT NULL,"
       " team_id INTEGER REFERENCES blindtest_teams (id))",
       {"CREATE INDEX ix_blindtest_players_session_id ON blindtest_players (session_id)"}},
      {"blindtest_player_devices",
       "CREATE TABLE blindtest_player_devices ("
       " session_id TEXT NOT NULL PRIMARY KEY,"
       " device_id TEXT NOT NULL)",
       {}},
  };
  return tables;
}

void init_db(Engine& engine) {
  DbSession session = engine.session();
  for (const auto& table : table_definitions()) {
    auto exists = session.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    exists.bind(1, std::string(table.name));
    // A row means the table is there, and its indexes are skipped along with it.
    if (exists.executeStep()) continue;
    session.exec(table.create_table);
    // The index statements have no IF NOT EXISTS; they run only right after their table was
    // created, when no index of it can exist yet.
    for (auto index : table.create_indexes) session.exec(index);
  }
  // SQLite's CREATE statements are transactional, so an error before this commit leaves no
  // half-built schema behind.
  session.commit();
}

}  // namespace ombrix::db
