/*
 * Reads and writes the settings rows as text and derives the few values on which several readers
 * must agree. The functions that take a session work inside the caller's transaction; the others
 * compute from a SettingsMap or one stored value, so a single read_all can feed them. An absent
 * row travels as nullopt, distinct from an empty one, until a fallback is applied.
 */
#include "db/settings_store.hpp"

#include "core/text.hpp"
#include "db/setting_keys.hpp"

namespace ombrix::settings_store {

SettingsMap read_all(db::DbSession& s) {
  SettingsMap map;
  auto st = s.prepare("SELECT key, value FROM settings");
  while (st.executeStep()) map[st.getColumn(0).getString()] = st.getColumn(1).getString();
  return map;
}

std::optional<std::string> read(db::DbSession& s, std::string_view key) {
  auto st = s.prepare("SELECT value FROM settings WHERE key = ?");
  st.bind(1, std::string(key));
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

bool _update_setting(db::DbSession& s, std::string_view key, std::string_view value) {
  auto current = read(s, key);
  // An equal value returns before the upsert, so saving an unchanged form writes nothing.
  if (current && *current == value) return false;
  // One statement both inserts and updates, so two sessions creating the same
  // absent key at once never lose each other's other changes: the later
  // commit's value wins.
  auto st = s.prepare(
      "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  st.bind(1, std::string(key));
  st.bind(2, std::string(value));
  st.exec();
  return true;
}

std::optional<std::string> lookup(const SettingsMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string join_label(const SettingsMap& map, const std::string& fallback) {
  // The first key with text left after trimming wins: a label of spaces and a title " Gala " give
  // "Gala".
  for (std::string_view key : {keys::JOIN_LABEL, keys::CLIENT_TITLE})
    if (auto v = lookup(map, key); v && !is_blank_text(*v)) return std::string(trim_space(*v));
  return fallback;
}

std::string moderation_mode(const std::optional<std::string>& stored) {
  // " AUTO " becomes "auto", while "strict" falls to the default.
  const std::string mode = ascii_lower(std::string(trim_space(stored.value_or(""))));
  return mode == "log" || mode == "auto" ? mode : std::string(defaults::MODERATION_MODE);
}

bool flag_value(const std::optional<std::string>& stored, bool fallback) {
  // The fallback serves only an absent row: a stored empty text is false even when the fallback is
  // true.
  return stored ? ascii_lower(*stored) == "true" : fallback;
}

PostsReview posts_review(const SettingsMap& map) {
  const bool automatic = moderation_mode(lookup(map, keys::MODERATION_MODE)) == "auto" &&
                         flag_value(lookup(map, keys::MODERATION_AUTO_APPROVE_SAFE),
                                    defaults::MODERATION_AUTO_APPROVE_SAFE);
  return automatic ? PostsReview::when_doubtful : PostsReview::always;
}

std::string_view posts_review_text(PostsReview review) {
  return review == PostsReview::always ? "always" : "when_doubtful";
}

SettingsMap public_settings(const SettingsMap& map) {
  SettingsMap visible = map;
  // Works on the copy, so the caller's map keeps its private rows; erasing an absent key does
  // nothing.
  for (std::string_view key : keys::PRIVATE_KEYS) visible.erase(std::string(key));
  return visible;
}

}  // namespace ombrix::settings_store
