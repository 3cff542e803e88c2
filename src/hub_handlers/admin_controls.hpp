// The organiser's live controls over the hub: reviewing, editing, deleting
// and forcing guest posts, organiser messages, clearing lists, reordering the
// playlist, slideshow settings, video pause, manual steps, the banned words
// and the two blind-test switches.
//
// Every event here is the organiser's alone: a connection whose admin flag is
// false changes nothing and gets no reply, and so does a payload that is not
// an object. Each handler works in one database session and commits before it
// sends anything; the notifications then go out in a fixed order, and where
// the big screen is concerned a forced slideshow tick follows in a session of
// its own, so the display shows the committed state at once. Files of deleted
// posts are removed after the commit (on the worker pool), so a failed commit
// never leaves a post whose file is gone.
//
// Bounds: an event's payload is at most the hub's largest message (1 MB);
// each handler's work is linear in it (a reorder touches one row per listed
// id, a clear one row and one file per cleared post).
#pragma once

#include "core/async.hpp"
#include "hub/emitter.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::db {
class Engine;
}

namespace ombrix::services {
class SlideshowService;
class FileManager;
class BlindtestService;
}  // namespace ombrix::services

namespace ombrix::hub {

class SocketIoServer;

struct AdminControlsContext {
  db::Engine& engine;
  SocketIoServer& sio;                     // the admin flag, and the events sent
  services::SlideshowService& slideshow;   // its settings writer, manual steps and forced tick
  const services::FileManager& files;      // the stored files of deleted posts
  services::BlindtestService& blindtest;   // its settings writer and state record
};

// What admin_settings stores for a JSON value: booleans as "true"/"false",
// integers in decimal, other numbers in their shortest decimal form, texts
// unchanged, null as the empty text, lists and objects as their JSON text.
std::string setting_text(const Json& value);

// What admin_update_setting stores: "true" for true and for the texts "1",
// "yes", "on" and "true" (trimmed, in any letter case), "false" for anything
// else, an absent value included.
std::string switch_text(const Json* value);

// A post id as the console sends it: an integer, or its decimal text with
// an optional "-". Any integer the posts table holds counts, zero and
// negative ids included (an archive may bring those back).
std::optional<std::int64_t> post_id(const Json& value);

// ---- handlers (the event table registers them)

Task<void> handle_admin_action(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_admin_edit(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_admin_broadcast(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_admin_clear(AdminControlsContext c, const std::string& sid, const Json* payload);
// admin_approve_all {ids}: approves, in one commit, each listed post that is
// still pending (the list the console showed when the organiser confirmed:
// a post that came meanwhile waits for its own review).
Task<void> handle_admin_approve_all(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_admin_settings(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_admin_video_control(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_admin_reorder(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_admin_manual_control(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_add_banned_word(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_remove_banned_word(AdminControlsContext c, const std::string& sid, const Json* payload);
Task<void> handle_admin_update_setting(AdminControlsContext c, const std::string& sid, const Json* payload);

}  // namespace ombrix::hub
