// The key/value settings table: read it whole, read one key, and upsert.
#pragma once

#include "db/database.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::settings_store {

using SettingsMap = std::map<std::string, std::string>;

// Every row, key to value, in one query.
SettingsMap read_all(db::DbSession& s);

// One row's value, or nothing when the row is absent.
std::optional<std::string> read(db::DbSession& s, std::string_view key);

// Adds the row, or changes its value when it differs; never commits (the
// caller commits once after all its changes). True when something changed.
bool _update_setting(db::DbSession& s, std::string_view key, std::string_view value);

// A flag as stored ("true" or "false").
inline std::string_view flag_text(bool on) { return on ? "true" : "false"; }

// Value of a map entry, or nothing.
std::optional<std::string> lookup(const SettingsMap& map, std::string_view key);

// The words beside the join QR code (the big screen, the table cards): the
// organiser's `join_label`, else the event's title, else `fallback` (the
// project's name); trimmed, a blank value counting as none.
std::string join_label(const SettingsMap& map, const std::string& fallback);

// The organiser's moderation choices as every reader reads them. The mode:
// trimmed and lower-cased, "log" or "auto", anything else (absent, empty)
// "off". A flag: on exactly when its text, lower-cased, is "true" (no
// trimming); `fallback` when absent.
std::string moderation_mode(const std::optional<std::string>& stored);
bool flag_value(const std::optional<std::string>& stored, bool fallback);

// Whether guests' posts wait for the organiser before they show: always,
// unless moderation runs "auto" with safe content approved at once, when only
// doubtful posts wait. A public fact, derived from the private settings.
enum class PostsReview { always, when_doubtful };
PostsReview posts_review(const SettingsMap& map);
std::string_view posts_review_text(PostsReview review);  // "always" or "when_doubtful"

// The map without the keys only the organiser may read (keys::PRIVATE_KEYS):
// what visitors may be sent.
SettingsMap public_settings(const SettingsMap& map);

}  // namespace ombrix::settings_store
