/*
 * Builds the handlers behind the organiser's console: some read posts, settings and bans and
 * answer as JSON, the others change a logo or the title. The handlers share one AdminDataDeps,
 * whose engine, emitter and slideshow are references and must outlive the routes. A logo is two
 * things kept in step, a file in the system folder and a setting that names it. An upload places
 * the file before it writes the setting; a deletion removes the file before it clears the setting.
 * The changing handlers announce settings_changed only once their session has committed and
 * closed.
 */
#include "api/admin_data.hpp"

#include "api/form_file.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "db/settings_store.hpp"
#include "http/application.hpp"
#include "hub/events.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "services/backup_archive.hpp"
#include "services/slideshow_service.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>

namespace ombrix::api {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// In lower case, as logo_extension returns them. The list also tells upload_logo which older files
// to clear away, so an extension taken out of it would leave its files behind.
constexpr std::array<const char*, 6> kLogoExtensions = {"png", "jpg", "jpeg", "gif", "mp4", "webm"};

// Every post, in the console's order: display_order, then newest first.
std::vector<db::Post> console_posts(db::DbSession& session) {
  return db::posts::select(session, "ORDER BY display_order ASC, timestamp DESC");
}

// The keys keep the order in which read_all gives them, as Json is the ordered variant.
Json settings_json(db::DbSession& session) {
  Json all = Json::object();
  for (const auto& [k, v] : settings_store::read_all(session)) all[k] = v;
  return all;
}

// The newest log row of each (post, input type), as the post's
// `moderation` member; a failure leaves the posts without it. The database
// picks those rows: the work and memory are bounded by the posts listed,
// not by the log, which only ever grows.
void add_moderation(db::DbSession& session, const std::vector<db::Post>& posts, Json& list) {
  if (posts.empty()) return;
  try {
    // Maps a post's id to its place in `list`, so the caller must have filled `list` from `posts`,
    // one entry each, in the same order.
    std::map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < posts.size(); ++i) position[posts[i].id] = i;
    std::map<std::pair<std::int64_t, std::string>, db::ModerationLog> newest;
    for (auto& row : db::moderation_logs::newest_of_stored_posts(session)) {
      // A row for a post that is not listed has no entry to go to.
      if (!position.count(*row.post_id)) continue;
      // try_emplace keeps the first row for a pair and leaves a later one alone, without moving
      // from it.
      newest.try_emplace({*row.post_id, row.input_type}, std::move(row));
    }
    for (const auto& post : posts) {
      Json moderation = Json::object();
      // The fixed list sets the order of the members; a row with another input type is not shown.
      for (const char* type : {"text", "image", "video"}) {
        auto it = newest.find({post.id, type});
        if (it == newest.end()) continue;
        const auto& log = it->second;
        Json entry;
        entry["score"] = log.score;
        entry["decision"] = log.decision;
        entry["mode"] = log.mode;
        entry["created_at"] = log.created_at;
        entry["reasons"] = log.reasons;
        moderation[type] = std::move(entry);
      }
      // A post without any verdict gets no `moderation` member, not an empty object.
      if (!moderation.empty()) list[position[post.id]]["moderation"] = std::move(moderation);
    }
  } catch (const std::exception& e) {
    // The verdicts are an extra: the posts are still sent when reading them fails.
    log_warning(std::string("Erreur résumé modération: ") + e.what());
  }
}

// The fallback stands in only for an absent key; a value stored empty is returned empty.
std::string setting_or(const settings_store::SettingsMap& map, std::string_view key, std::string_view fallback) {
  auto v = settings_store::lookup(map, key);
  return v ? *v : std::string(fallback);
}

// The `type` query parameter of the logo endpoints.
std::string logo_type(const http::Request& req) {
  auto type = req.query("type");
  if (!type) throw http::ValidationError::missing("query", "type");
  if (*type != "client" && *type != "screensaver")
    throw http::ValidationError::invalid("query", "type", "String should match pattern '^(client|screensaver)$'",
                                         "string_pattern_mismatch");
  return *type;
}

// Anything but "client" gives the screensaver's key, so the type must have passed logo_type first.
std::string_view logo_key(const std::string& type) {
  return type == "client" ? keys::CLIENT_LOGO : keys::BLACKOUT_LOGO;
}

// "Photo.JPG" gives "jpg" and an empty name counts as "png". A name without a dot is taken whole,
// so "png" passes the form's check, while "logo." gives an empty extension, which the check
// refuses.
std::string logo_extension(const std::string& filename) {
  if (filename.empty()) return "png";
  std::size_t dot = filename.rfind('.');
  std::string ext = dot == std::string::npos ? filename : filename.substr(dot + 1);
  ext = ascii_lower(std::move(ext));
  return ext;
}

// The logo form: one file part "file", received into the system folder.
http::FormRules logo_form(const AdminDataDeps& d) {
  auto check = [](const std::string& filename) -> std::optional<std::string> {
    const std::string ext = logo_extension(filename);
    if (std::find(kLogoExtensions.begin(), kLogoExtensions.end(), ext) == kLogoExtensions.end())
      return std::string("Format non supporté");
    return std::nullopt;
  };
  // Receiving into the system folder itself lets upload_logo put the file in place with a rename
  // instead of a copy.
  return file_form("file", static_cast<std::uint64_t>(d.max_logo_bytes), d.system_folder, std::move(check));
}

Task<http::Response> upload_logo(const AdminDataDeps& d, http::Request& req) {
  const std::string type = logo_type(req);
  // Received under a hidden name; the logo in place stays whole until the
  // new one is complete and on the disk.
  http::ReceivedFile* received = nullptr;
  // Errors that already carry their own answer pass through unchanged; their handlers stand before
  // the general one, which would turn them into a 500.
  try {
    received = form_file(req, "file");
  } catch (const http::HttpError&) {
    throw;
  } catch (const http::ValidationError&) {
    throw;
  } catch (const std::exception& e) {
    if (http::is_disk_full(e)) throw;  // the organiser's words for it, with the space needed
    throw http::HttpError(500, std::string("Erreur lors de l'upload: ") + e.what());
  }
  if (!received) {
    // Whole megabytes, rounded down but at least 1: 5242880 bytes give 5, and 500000 give 0,
    // raised to 1.
    const std::int64_t max_mb = std::max<std::int64_t>(1, d.max_logo_bytes / 1048576);
    throw http::HttpError(413, "Fichier trop volumineux (max " + std::to_string(max_mb) + " MB)");
  }

  const std::string ext = logo_extension(received->client_name());
  // Only the type and the extension go into the name: "Fête.JPG" sent for the client becomes
  // client_logo.jpg.
  const std::string target = type + "_logo." + ext;
  const fs::path folder = d.system_folder;
  // The order matters: the content is synced before the rename, so the final name never stands for
  // data not yet on the disk. keep() is reached only if the rename worked, and the folder is
  // synced last so that the new name lasts too.
  auto place = [&folder, received, &target] {
    platform::sync_path(received->path());
    platform::rename_path(received->path(), folder / platform::path_from_utf8(target));  // over the logo on show
    received->keep();
    platform::sync_path(folder);
  };
  try {
    // The lambda refers to locals of this coroutine, which stay alive while it waits for the
    // worker.
    co_await run_blocking(place);
  } catch (const std::exception& e) {
    if (http::is_disk_full(e)) throw;  // the organiser's words for it, with the space needed
    throw http::HttpError(500, std::string("Erreur lors de l'upload: ") + e.what());
  }

  // The setting that names it, on the disk before the answer; the logo of
  // another extension goes only then, so that whatever stops the server on
  // the way the setting names a whole file.
  db::Engine& engine = d.engine;
  const std::string key(logo_key(type));
  auto name_it = [&engine, &key, &target, &folder, &type] {
    {
      auto session = engine.session(db::Durability::synced);
      settings_store::_update_setting(session, key, target);
      session.commit();
    }
    bool removed = false;
    for (const char* other : kLogoExtensions) {
      const std::string name = type + "_logo." + other;
      if (name == target) continue;
      std::error_code rm;
      // remove_path stands on the left of || on purpose: the other way round, the first success
      // would skip the remaining removals. With png and gif left over, both go. An error in rm is
      // ignored and the file stays.
      removed = platform::remove_path(folder / platform::path_from_utf8(name), rm) || removed;
    }
    // Without a removal the folder has not changed and needs no sync.
    if (!removed) return;
    try {
      platform::sync_path(folder);
    } catch (const std::exception&) {
      // the new logo is stored and named; a stale one left is only unused
    }
  };
  // If the commit fails, the exception leaves from here: no event goes out, and the files of other
  // extensions are still there, since they are cleared after the commit.
  co_await run_blocking(name_it);
  events::settings_changed(d.emitter);
  Json body;
  body["status"] = "ok";
  body["filename"] = target;
  co_return http::Response::json(body);
}

Task<http::Response> delete_logo(const AdminDataDeps& d, http::Request& req) {
  const std::string type = logo_type(req);
  auto session = d.engine.session();
  auto stored = settings_store::read(session, logo_key(type));
  // With no logo stored there is nothing to do, yet the answer is still "ok", so deleting twice
  // does no harm.
  if (stored && !stored->empty()) {
    // Only a plain name directly inside the system folder is ever removed.
    const std::string& name = *stored;
    // The colon is refused separately because on Windows it can introduce a drive or an alternate
    // stream. A name that fails the test leaves the files alone, but the setting is still cleared.
    if (services::backup::is_plain_file_name(name) && name.find(':') == std::string::npos) {
      std::error_code ec;
      if (platform::remove_path(d.system_folder / platform::path_from_utf8(name), ec))
        platform::sync_path(d.system_folder);
      // Thrown before the setting changes, so it goes on naming the file that could not be
      // removed. A file that was already gone, without an error, does not stop the clearing.
      if (ec) throw http::HttpError(500, "Erreur lors de la suppression du logo: " + ec.message());
    }
    // The setting is emptied, not deleted; the test above treats both as no logo.
    settings_store::_update_setting(session, logo_key(type), "");
    session.commit();
  }
  { db::DbSession closing = std::move(session); }
  events::settings_changed(d.emitter);
  co_return http::Response::json(Json{{"status", "ok"}});
}

Task<http::Response> update_brand_title(const AdminDataDeps& d, http::Request& req) {
  auto form = req.form();
  auto it = form.find("title");
  // An absent title and an empty one get the same answer, so this route cannot clear the title.
  if (it == form.end() || it->second.empty()) throw http::ValidationError::missing("body", "title");
  {
    auto session = d.engine.session();
    settings_store::_update_setting(session, keys::CLIENT_TITLE, it->second);
    session.commit();
  }
  events::settings_changed(d.emitter);
  co_return http::Response::json(Json{{"status", "ok"}});
}

}  // namespace

std::vector<http::Route> admin_data_routes(AdminDataDeps deps) {
  // Each handler holds its own pointer to the one copy. A lambda that is itself a coroutine reads
  // `d` from the lambda object, not from its frame, so the routes must stay alive until the
  // running requests end.
  auto d = std::make_shared<const AdminDataDeps>(std::move(deps));
  return {
      {"GET", "/admin/posts",
       [d](http::Request&) -> Task<http::Response> {
         auto session = d->engine.session();
         auto posts = console_posts(session);
         Json list = Json::array();
         // One entry per post in the same order, as add_moderation requires.
         for (const auto& p : posts) list.push_back(p.to_json());
         add_moderation(session, posts, list);
         co_return http::Response::json(Json{{"posts", std::move(list)}});
       }},
      {"GET", "/admin/settings",
       [d](http::Request&) -> Task<http::Response> {
         auto session = d->engine.session();
         co_return http::Response::json(settings_json(session));
       }},
      {"GET", "/admin/data",
       [d](http::Request&) -> Task<http::Response> {
         auto session = d->engine.session();
         auto posts = console_posts(session);
         // Read once and used both for the `settings` member and for the single fields below, so
         // the two cannot disagree.
         auto settings = settings_store::read_all(session);
         Json pending = Json::array(), approved = Json::array(), rejected = Json::array();
         for (const auto& p : posts) {
           // "active" counts as approved; a post with any other status appears in none of the
           // three lists.
           if (p.status == "pending") pending.push_back(p.to_json());
           else if (p.status == "approved" || p.status == "active") approved.push_back(p.to_json());
           else if (p.status == "rejected") rejected.push_back(p.to_json());
         }
         Json all = Json::object();
         for (const auto& [k, v] : settings) all[k] = v;
         Json clients = Json::array();
         // Only the id is real; the ip and name are fixed texts.
         for (const auto& id : d->connection_ids()) clients.push_back(Json{{"id", id}, {"ip", "Client"}, {"name", "Connecté"}});
         const auto& current = d->slideshow.state.current_item_id;
         Json body;
         body["pending"] = std::move(pending);
         body["approved"] = std::move(approved);
         body["rejected"] = std::move(rejected);
         body["settings"] = std::move(all);
         // JSON null when no post is on show.
         body["current_active_id"] = current ? Json(*current) : Json(nullptr);
         // This flag and the next two are sent as the stored text, "true" or "false", unlike
         // video_playing, which is a real boolean.
         body["slideshow_enabled"] = setting_or(settings, keys::SLIDESHOW_ENABLED, "true");
         body["display_enabled"] = setting_or(settings, keys::DISPLAY_ENABLED, "true");
         body["slideshow_exclude_videos"] = setting_or(settings, keys::SLIDESHOW_EXCLUDE_VIDEOS, "false");
         body["admin_broadcast_name"] = setting_or(settings, keys::ADMIN_BROADCAST_NAME, "ADMIN");
         // Constant zeros: no playing position is read here.
         body["video_status"] = Json{{"current", 0}, {"duration", 0}};
         // Turned round from the paused setting: only the exact text "true" means paused, so a
         // missing setting counts as playing.
         body["video_playing"] = setting_or(settings, keys::VIDEO_PAUSED, "") != "true";
         body["clients"] = std::move(clients);
         co_return http::Response::json(body);
       }},
      {"GET", "/admin/banned",
       [d](http::Request&) -> Task<http::Response> {
         auto session = d->engine.session();
         Json macs = Json::array();
         for (const auto& ban : db::banned_macs::all(session)) macs.push_back(ban.mac);
         co_return http::Response::json(macs);
       }},
      {"GET", "/admin/banned-words",
       [d](http::Request&) -> Task<http::Response> {
         auto session = d->engine.session();
         auto stored = settings_store::read(session, keys::BANNED_WORDS);
         Json words = Json::array();
         // The words are stored as JSON text. Nothing stored, or text that does not parse, gives
         // an empty list instead of an error.
         if (stored && !stored->empty()) {
           try {
             words = Json::parse(*stored);
           } catch (const Json::exception&) {
             words = Json::array();
           }
         }
         co_return http::Response::json(words);
       }},
      {"POST", "/admin/logos", [d](http::Request& req) { return upload_logo(*d, req); },
       http::BodyRules::received_form(logo_form(*d))},
      {"DELETE", "/admin/logos", [d](http::Request& req) { return delete_logo(*d, req); }},
      // The title is kept as sent, without a length limit of its own: the body's is 1 MiB.
      {"POST", "/admin/brand_title", [d](http::Request& req) { return update_brand_title(*d, req); },
       http::BodyRules::buffered(1u << 20)},
  };
}

}  // namespace ombrix::api
