#include "hub_handlers/admin_controls.hpp"

#include "core/decimal.hpp"
#include "core/logging.hpp"
#include "db/database.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "db/settings_store.hpp"
#include "db/unit_of_work.hpp"
#include "hub/events.hpp"
#include "hub/socketio_server.hpp"
#include "hub_handlers/connections.hpp"
#include "services/blindtest_service.hpp"
#include "services/file_manager.hpp"
#include "services/slideshow_service.hpp"
#include "services/text_normalizer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace ombrix::hub {

namespace {

namespace text = services::text;

constexpr std::string_view kBroadcastIp = "127.0.0.1";
// How long an organiser message may be shown by the clock: a day at most; a
// strip without a length stays five minutes.
constexpr double kMessageMaxMinutes = 24 * 60;
constexpr double kBannerMinutes = 5;

// The organiser's connection with an object payload: the start of every
// handler here.
bool accepted(const AdminControlsContext& c, const std::string& sid, const Json* payload) {
  // payload is tested before it is dereferenced, and handlers dereference it freely once this has
  // returned true.
  return get_session_admin_status(c.sio, sid) && payload && payload->is_object();
}

// The pointer leads into `object`; null means absent, while a JSON null comes back as a value.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A text member; `fallback` when absent or null, nothing when it is another
// kind of value (a malformed payload).
std::optional<std::string> text_member(const Json& object, const char* name, std::string fallback = {}) {
  const Json* v = member(object, name);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool has_stored_file(const db::Post& post) { return post.filetype != "text" && post.filename != "none"; }

// A post taken off the display: back to the playlist as `status`, but an
// organiser message shown only until taken down, which goes.
void take_down(db::DbSession& session, db::Post& post, const char* status) {
  if (db::organiser::leaves_when_released(post)) {
    db::posts::remove(session, post.id);
    return;
  }
  post.status = status;
  db::posts::update(session, post);
}

// Every post forced on the display is taken down; true when there was one.
bool release_forced(db::DbSession& session) {
  auto forced = db::posts::select(session, "WHERE status = ?", {std::string("active")});
  for (auto& post : forced) take_down(session, post, "approved");
  return !forced.empty();
}

// Removes the stored files of deleted posts, once their rows are committed.
Task<void> remove_files(const AdminControlsContext& c, std::vector<std::string> names) {
  if (names.empty()) co_return;
  const services::FileManager* files = &c.files;
  // The job owns the names, as it runs on another thread, and holds only a pointer to the file
  // manager.
  auto job = [files, names = std::move(names)] {
    for (const auto& name : names) files->delete_file(name);
  };
  co_await run_blocking(std::move(job));
}

// The banned-word list as stored; an absent row or an empty text is an empty
// list, a value that is not a JSON array is nothing.
std::optional<Json> read_banned_words(db::DbSession& session) {
  auto stored = settings_store::read(session, keys::BANNED_WORDS);
  if (!stored || stored->empty()) return Json::array();
  // With exceptions off, unparsable text yields a discarded value, which is_array() also rejects,
  // so broken JSON and a non-array end the same way.
  Json words = Json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!words.is_array()) return std::nullopt;
  return words;
}

// A banned word as the list keeps it: trimmed, lower-cased.
std::optional<std::string> banned_word(const Json& payload) {
  auto raw = text_member(payload, "word");
  if (!raw) return std::nullopt;
  return text::to_lower(text::trim_space(*raw));
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string setting_text(const Json& value) {
  if (value.is_boolean()) return std::string(settings_store::flag_text(value.get<bool>()));
  // Unsigned comes first because is_number_integer() is true for unsigned values too, and one
  // above the int64 maximum would not survive get<std::int64_t>().
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return format_decimal(value.get<double>());
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

std::string switch_text(const Json* value) {
  if (value && value->is_boolean()) return std::string(settings_store::flag_text(value->get<bool>()));
  if (!value || value->is_null()) return "false";
  // setting_text() lets numbers take part: 1 becomes "1" and so "true", while 2 gives "false".
  const std::string word = text::to_lower(text::trim_space(setting_text(*value)));
  const bool on = word == "1" || word == "yes" || word == "on" || word == "true";
  return std::string(settings_store::flag_text(on));
}

std::optional<std::int64_t> post_id(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    const std::size_t digits = !s.empty() && s.front() == '-' ? 1 : 0;
    if (s.size() == digits || s.size() - digits > 18 ||
        !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(digits), s.end(),
                     [](char ch) { return ch >= '0' && ch <= '9'; }))
      return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- posts
//
// Each database step is one unit of work (db::with_session): when another
// connection holds the database for a moment it runs again, from the start,
// so it keeps its results in what it returns, not in outer variables.

Task<void> handle_admin_action(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  auto action = text_member(*payload, "action");
  const Json* raw_id = member(*payload, "id");
  auto id = raw_id ? post_id(*raw_id) : std::nullopt;
  if (!action || action->empty() || !id) co_return;

  auto unit = [&](db::DbSession& session) {
    std::vector<std::string> files;
    if (*action == "delete") {
      if (auto post = db::posts::get(session, *id)) {
        db::posts::remove(session, *id);
        if (has_stored_file(*post)) files.push_back(post->filename);
      }
    } else if (*action == "approve" || *action == "reject" || *action == "restore") {
      if (auto post = db::posts::get(session, *id)) {
        take_down(session, *post, *action == "approve" ? "approved" : *action == "reject" ? "rejected" : "pending");
      }
    } else if (*action == "set_active") {
      release_forced(session);
      if (auto post = db::posts::get(session, *id)) {
        post->status = "active";
        db::posts::update(session, *post);
      }
      c.slideshow._update_setting(session, keys::SLIDESHOW_ENABLED, "false");
    }
    session.commit();
    return files;
  };
  // (one co_await per statement: GCC 12 may destroy a temporary of a nested one twice)
  auto files = co_await db::with_session(c.engine, unit);
  co_await remove_files(c, std::move(files));

  events::playlist_changed(c.sio);
  if (*action == "set_active") events::settings_changed(c.sio);
  c.slideshow.tick_now();
}

Task<void> handle_admin_edit(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  const Json* raw_id = member(*payload, "id");
  auto id = raw_id ? post_id(*raw_id) : std::nullopt;
  auto pseudo = text_member(*payload, "pseudo");
  auto message = text_member(*payload, "message");
  if (!id || !pseudo || !message) co_return;
  const std::string new_pseudo = text::trim_space(*pseudo);
  const std::string new_message = text::trim_space(*message);
  // An absent or blank message ends here, but an absent pseudo passes and is stored as an empty
  // name.
  if (new_message.empty()) co_return;

  auto unit = [&](db::DbSession& session) {
    if (auto post = db::posts::get(session, *id)) {
      post->pseudo = new_pseudo;
      post->message = new_message;
      db::posts::update(session, *post);
    }
    session.commit();
  };
  co_await db::with_session(c.engine, unit);
  events::playlist_changed(c.sio);
  c.slideshow.tick_now();
}

namespace {

// How an organiser message is shown, from the console's form.
struct MessageForm {
  std::string message;
  bool keep = false;               // stays in the playlist once taken down
  bool banner = false;             // a strip over the running slideshow instead of a forced slide
  std::optional<double> minutes;   // ends by itself after that long
};

// A flag member: absent or null is false, anything but a boolean is nothing.
std::optional<bool> flag_member(const Json& object, const char* name) {
  const Json* v = member(object, name);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The form, or nothing when the message is blank or a member is malformed
// (a length that is not a number of minutes above 0 and within a day).
std::optional<MessageForm> message_form(const Json& payload) {
  auto raw = text_member(payload, "message");
  auto keep = flag_member(payload, "keep");
  auto banner = flag_member(payload, "banner");
  if (!raw || !keep || !banner) return std::nullopt;
  MessageForm form{text::trim_space(*raw), *keep, *banner, std::nullopt};
  if (form.message.empty()) return std::nullopt;
  if (const Json* m = member(payload, "minutes"); m && !m->is_null()) {
    if (!m->is_number()) return std::nullopt;
    const double minutes = m->get<double>();
    if (!(minutes > 0 && minutes <= kMessageMaxMinutes)) return std::nullopt;
    form.minutes = minutes;
  }
  return form;
}

std::string broadcast_name(db::DbSession& session) {
  return settings_store::read(session, keys::ADMIN_BROADCAST_NAME).value_or(std::string(defaults::ADMIN_BROADCAST_NAME));
}

// The strip over the slideshow: a setting, so that a display opened later
// (or after a restart) draws it until its end.
Task<void> show_banner(AdminControlsContext& c, const MessageForm& form) {
  const double until = db::now_seconds() + form.minutes.value_or(kBannerMinutes) * 60;
  auto unit = [&](db::DbSession& session) {
    Json banner = Json::object();
    banner["message"] = form.message;
    banner["pseudo"] = broadcast_name(session);
    banner["until"] = until;
    c.slideshow._update_setting(session, keys::DISPLAY_BANNER, banner.dump());
    session.commit();
  };
  co_await db::with_session(c.engine, unit);
  events::settings_changed(c.sio);
  c.slideshow.tick_now();
}

// The end of a message shown for a while: still on screen, it is taken down
// and the slideshow resumes, as the organiser's resume does. The clock lives
// on the loop only: after a restart the message stays until taken down.
Task<void> end_message_later(AdminControlsContext c, std::int64_t id, double stamp, double seconds) {
  try {
    co_await sleep_for(std::chrono::duration<double>(seconds));
    auto unit = [&](db::DbSession& session) {
      auto post = db::posts::get(session, id);
      // (the same id may have been taken again by a later message)
      if (!post || post->status != "active" || post->timestamp != stamp) return false;
      take_down(session, *post, "approved");
      c.slideshow._update_setting(session, keys::SLIDESHOW_ENABLED, "true");
      session.commit();
      return true;
    };
    if (!co_await db::with_session(c.engine, unit)) co_return;
    events::playlist_changed(c.sio);
    events::settings_changed(c.sio);
    c.slideshow.tick_now();
  } catch (const std::exception& e) {
    log_error(std::string("Fin du message de l'organisateur: ") + e.what());
  }
}

}  // namespace

Task<void> handle_admin_broadcast(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  auto form = message_form(*payload);
  if (!form) co_return;
  if (form->banner) {
    co_await show_banner(c, *form);
    co_return;
  }

  auto unit = [&](db::DbSession& session) {
    release_forced(session);
    db::Post post;
    post.pseudo = broadcast_name(session);
    post.message = form->message;
    post.filename = "none";
    post.filetype = "text";
    post.status = "active";
    post.ip = kBroadcastIp;
    post.mac = std::string(form->keep ? db::organiser::KEPT_MAC : db::organiser::PASSING_MAC);
    db::posts::insert(session, post);
    c.slideshow._update_setting(session, keys::SLIDESHOW_ENABLED, "false");
    session.commit();
    return post;
  };
  const db::Post shown = co_await db::with_session(c.engine, unit);
  events::playlist_changed(c.sio);
  events::settings_changed(c.sio);
  c.slideshow.tick_now();
  if (form->minutes) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(executor, end_message_later(c, shown.id, shown.timestamp, *form->minutes * 60),
                          boost::asio::detached);
  }
}

Task<void> handle_admin_clear(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  auto type = text_member(*payload, "type");
  // "active" stands for more than the status of that name: it clears approved posts and the forced
  // one, while pending posts are out of reach of both types.
  if (!type || (*type != "rejected" && *type != "active")) co_return;

  auto unit = [&](db::DbSession& session) {
    auto cleared = *type == "rejected"
                       ? db::posts::select(session, "WHERE status = ?", {std::string("rejected")})
                       : db::posts::select(session, "WHERE status IN (?, ?)",
                                           {std::string("approved"), std::string("active")});
    std::vector<std::string> files;
    for (const auto& post : cleared) {
      db::posts::remove(session, post.id);
      if (has_stored_file(post)) files.push_back(post.filename);
    }
    session.commit();
    return files;
  };
  auto files = co_await db::with_session(c.engine, unit);
  co_await remove_files(c, std::move(files));

  events::playlist_changed(c.sio);
  c.slideshow.tick_now();
}

Task<void> handle_admin_approve_all(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  const Json* listed = member(*payload, "ids");
  if (!listed || !listed->is_array()) co_return;
  std::vector<std::int64_t> ids;
  ids.reserve(listed->size());
  for (const auto& v : *listed)
    if (auto id = post_id(v)) ids.push_back(*id);

  auto unit = [&](db::DbSession& session) {
    std::size_t approved = 0;
    for (const std::int64_t id : ids) {
      auto post = db::posts::get(session, id);
      if (!post || post->status != "pending") continue;
      post->status = "approved";
      db::posts::update(session, *post);
      ++approved;
    }
    session.commit();
    return approved;
  };
  const std::size_t approved = co_await db::with_session(c.engine, unit);
  if (approved == 0) co_return;
  events::playlist_changed(c.sio);
  c.slideshow.tick_now();
}

Task<void> handle_admin_reorder(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  const Json* order = member(*payload, "order");
  // Absent and null count as an empty order and still reach renumber(); any other non-array is
  // malformed.
  if (order && !order->is_null() && !order->is_array()) co_return;

  std::vector<std::optional<std::int64_t>> ids;
  if (order && order->is_array()) {
    ids.reserve(order->size());
    // An unreadable id keeps its place as an empty optional, so later ones do not move up: [5,
    // "x", 7] becomes 5, nothing, 7.
    for (const auto& v : *order) ids.push_back(post_id(v));
  }
  auto unit = [&](db::DbSession& session) {
    db::posts::renumber(session, ids);
    session.commit();
  };
  co_await db::with_session(c.engine, unit);
  events::playlist_changed(c.sio);
  c.slideshow.tick_now();
}

// ---------------------------------------------------------------- slideshow

Task<void> handle_admin_settings(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  auto unit = [&](db::DbSession& session) {
    bool released = false;
    for (const auto& [key, value] : payload->items()) {
      c.slideshow._update_setting(session, key, setting_text(value));
      // The release depends on the key, not its value: writing "false" over "false" still returns
      // a forced post to the playlist. `released` is set only if there was one, which decides on
      // the playlist event below.
      if (key == keys::SLIDESHOW_ENABLED && release_forced(session)) released = true;
    }
    session.commit();
    return released;
  };
  if (co_await db::with_session(c.engine, unit)) events::playlist_changed(c.sio);
  events::settings_changed(c.sio);
  c.slideshow.tick_now();
}

Task<void> handle_admin_video_control(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  const Json* action = member(*payload, "action");
  // Only the exact text "pause" pauses; any other action, or none, stores "false" and so resumes.
  const bool pause = action && action->is_string() && action->get_ref<const std::string&>() == "pause";
  auto unit = [&](db::DbSession& session) {
    c.slideshow._update_setting(session, keys::VIDEO_PAUSED, settings_store::flag_text(pause));
    session.commit();
  };
  co_await db::with_session(c.engine, unit);
  events::slide_control(c.sio);
}

Task<void> handle_admin_manual_control(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  const Json* action = member(*payload, "action");
  if (action && action->is_string()) {
    const auto& a = action->get_ref<const std::string&>();
    if (a == "next") c.slideshow.next_slide();
    else if (a == "prev") c.slideshow.prev_slide();
  }
  c.slideshow.tick_now();
  co_return;
}

// ---------------------------------------------------------------- banned words

namespace {

// Reads the list, lets `change` edit it (true when it did), stores it back
// when changed, and commits. False, with nothing changed, when the stored
// value is not a list.
template <class Change>
Task<bool> edit_banned_words(AdminControlsContext& c, Change change) {
  // Each run reads the list afresh, so `change` must give a correct result when called again and
  // should keep no state between calls.
  auto unit = [&](db::DbSession& session) {
    auto words = read_banned_words(session);
    if (!words) return false;
    // An unchanged list is not written, yet the result is still true, so adding a word twice sends
    // the event again.
    if (change(*words)) c.slideshow._update_setting(session, keys::BANNED_WORDS, words->dump());
    session.commit();
    return true;
  };
  co_return co_await db::with_session(c.engine, unit);
}

}  // namespace

Task<void> handle_add_banned_word(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  auto word = banned_word(*payload);
  if (!word || word->empty()) co_return;
  // " Foo " arrives here as "foo", so a later "FOO" is found as a duplicate. Comparing as Json
  // means that an entry that is not a text never matches.
  auto add = [&](Json& words) {
    if (std::find(words.begin(), words.end(), Json(*word)) != words.end()) return false;
    words.push_back(*word);
    return true;
  };
  if (co_await edit_banned_words(c, add)) events::banned_words_changed(c.sio);
}

Task<void> handle_remove_banned_word(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!accepted(c, sid, payload)) co_return;
  auto word = banned_word(*payload);
  // No test for an empty word: it matches only an empty entry, and otherwise nothing is erased.
  if (!word) co_return;
  auto remove = [&](Json& words) {
    auto it = std::find(words.begin(), words.end(), Json(*word));
    if (it == words.end()) return false;
    words.erase(it);
    return true;
  };
  if (co_await edit_banned_words(c, remove)) events::banned_words_changed(c.sio);
}

// ---------------------------------------------------------------- blind test

Task<void> handle_admin_update_setting(AdminControlsContext c, const std::string& sid, const Json* payload) {
  if (!get_session_admin_status(c.sio, sid)) co_return;
  const Json empty = Json::object();
  // accepted() is not used, because a missing or null payload counts as an empty object here.
  // `empty` is a named local so that `p` can refer to it for the whole handler.
  const Json& p = payload && !payload->is_null() ? *payload : empty;
  if (!p.is_object()) co_return;
  auto key = text_member(p, "key");
  // text_member() gives an empty key when there is none, so that case is refused here too; no
  // other setting can be written through this event.
  if (!key || (*key != keys::BLINDTEST_ENABLED && *key != keys::BLINDTEST_DISPLAY_SCORES)) co_return;
  // The database and the events below all work from this one normalised text, so a value of " YES
  // " is stored and announced as "true".
  const std::string stored = switch_text(member(p, "value"));
  auto unit = [&](db::DbSession& session) {
    c.blindtest._update_setting(session, *key, stored);
    session.commit();
  };
  co_await db::with_session(c.engine, unit);
  events::settings_updated(c.sio, sid, *key, stored);
  if (*key == keys::BLINDTEST_DISPLAY_SCORES) events::blindtest_display_scores_changed(c.sio, stored == "true");
  c.blindtest.broadcast_state();
}

}  // namespace ombrix::hub
