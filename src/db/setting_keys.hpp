// Registry of every key of the settings table, with the default each reader
// applies when the row is absent. Values are always text; flags are "true" or
// "false". Readers never write a default back: an absent row stays absent.
#pragma once

#include <string_view>

namespace ombrix::keys {

// --- slideshow and display
inline constexpr std::string_view SLIDESHOW_ENABLED = "slideshow_enabled";
inline constexpr std::string_view SLIDESHOW_INTERVAL = "slideshow_interval";
inline constexpr std::string_view SLIDESHOW_SHUFFLE = "slideshow_shuffle";
inline constexpr std::string_view SLIDESHOW_EXCLUDE_VIDEOS = "slideshow_exclude_videos";
inline constexpr std::string_view EXCLUDE_VIDEOS = "exclude_videos";  // overrides the key above when non-empty
inline constexpr std::string_view DISPLAY_ENABLED = "display_enabled";
inline constexpr std::string_view VIDEO_PAUSED = "video_paused";
inline constexpr std::string_view ADMIN_BROADCAST_NAME = "admin_broadcast_name";
// The organiser's message as a strip over the running slideshow: a JSON
// object {message, pseudo, until (server Unix seconds)}, drawn by the display
// until then; empty or past: no strip.
inline constexpr std::string_view DISPLAY_BANNER = "display_banner";
inline constexpr std::string_view CLIENT_TITLE = "client_title";
inline constexpr std::string_view CLIENT_LOGO = "client_logo";
inline constexpr std::string_view BLACKOUT_LOGO = "blackout_logo";
inline constexpr std::string_view DISPLAY_QR_ENABLED = "display_qr_enabled";
inline constexpr std::string_view JOIN_LABEL = "join_label";
inline constexpr std::string_view JOIN_QR_MODE = "join_qr_mode";
inline constexpr std::string_view JOIN_CUSTOM_URL = "join_custom_url";

// --- the display's layouts and the guests' reactions (read by the display
// page, the guest pages and the console; the server reads reactions_enabled)
inline constexpr std::string_view DISPLAY_LAYOUT = "display_layout";  // "single" or "mosaic"
inline constexpr std::string_view DISPLAY_PAN_ZOOM = "display_pan_zoom";  // flag: slow pan and zoom on photos
inline constexpr std::string_view DISPLAY_PORTRAIT_BLUR = "display_portrait_blur";  // flag: portrait photos over a blurred copy
inline constexpr std::string_view DISPLAY_TEXT_CARDS = "display_text_cards";  // flag: text posts as cards
inline constexpr std::string_view REACTIONS_ENABLED = "reactions_enabled";  // flag: on when absent or "true"

// --- word filter
inline constexpr std::string_view BANNED_WORDS = "banned_words";  // JSON list of lower-case words

// --- moderation (written together by the moderation settings)
inline constexpr std::string_view MODERATION_MODE = "moderation_mode";
inline constexpr std::string_view MODERATION_TEXT_ENABLED = "moderation_text_enabled";
inline constexpr std::string_view MODERATION_IMAGE_ENABLED = "moderation_image_enabled";
inline constexpr std::string_view MODERATION_AUTO_APPROVE_SAFE = "moderation_auto_approve_safe";
inline constexpr std::string_view MODERATION_TEXT_PENDING = "moderation_text_pending";
inline constexpr std::string_view MODERATION_TEXT_REJECT = "moderation_text_reject";
inline constexpr std::string_view MODERATION_IMAGE_PENDING = "moderation_image_pending";
inline constexpr std::string_view MODERATION_IMAGE_REJECT = "moderation_image_reject";

// --- blind test (the first three are mirrored in memory by the game service)
inline constexpr std::string_view BLINDTEST_GAME_ACTIVE = "blindtest_game_active";
inline constexpr std::string_view BLINDTEST_PAUSED = "blindtest_paused";
inline constexpr std::string_view BLINDTEST_CURRENT_BUZZER = "blindtest_current_buzzer";
inline constexpr std::string_view BLINDTEST_ENABLED = "blindtest_enabled";
inline constexpr std::string_view BLINDTEST_DISPLAY_SCORES = "blindtest_display_scores";

// --- web-interface updates
inline constexpr std::string_view UPDATES_MANIFEST_URL = "updates_manifest_url";
inline constexpr std::string_view UPDATES_AVAILABLE_UI_VERSION = "updates_available_ui_version";
inline constexpr std::string_view UPDATES_AVAILABLE_UI_URL = "updates_available_ui_url";
inline constexpr std::string_view UPDATES_AVAILABLE_UI_SHA256 = "updates_available_ui_sha256";
inline constexpr std::string_view UPDATES_AVAILABLE_UI_SOURCE = "updates_available_ui_source";
inline constexpr std::string_view UPDATES_LAST_CHECK_TS = "updates_last_check_ts";  // written, never read

// The keys only the organiser may read: the word filter and the moderation
// settings (a guest who read them could word a post around the filter), and
// the session id of the player who holds the buzz (a player's credential:
// whoever read it could buzz and be scored as that player; the blind test's
// state record tells pages that someone holds the buzz). They are left out of
// everything visitors receive (the display's playlist and snapshot, the
// pages' settings); the organiser's own pages and endpoints keep them.
inline constexpr std::string_view PRIVATE_KEYS[] = {
    BLINDTEST_CURRENT_BUZZER,
    BANNED_WORDS,
    MODERATION_MODE,
    MODERATION_TEXT_ENABLED,
    MODERATION_IMAGE_ENABLED,
    MODERATION_AUTO_APPROVE_SAFE,
    MODERATION_TEXT_PENDING,
    MODERATION_TEXT_REJECT,
    MODERATION_IMAGE_PENDING,
    MODERATION_IMAGE_REJECT,
};

}  // namespace ombrix::keys

// What each reader takes when a key's row is absent.
namespace ombrix::defaults {

// slideshow clock
inline constexpr std::string_view SLIDESHOW_ENABLED = "true";
inline constexpr long long SLIDESHOW_INTERVAL_SECONDS = 10;
inline constexpr std::string_view SLIDESHOW_SHUFFLE = "false";
inline constexpr std::string_view SLIDESHOW_EXCLUDE_VIDEOS = "false";
// display snapshot: mode "logo" unless slideshow_enabled is exactly "true"
inline constexpr std::string_view SNAPSHOT_MODE_WITHOUT_SLIDESHOW = "logo";
// admin data
inline constexpr std::string_view DISPLAY_ENABLED = "true";
inline constexpr std::string_view ADMIN_BROADCAST_NAME = "ADMIN";
// join information (PROJECT_NAME stands for an absent or blank label)
inline constexpr std::string_view JOIN_QR_MODE = "ip";
inline constexpr std::string_view JOIN_CUSTOM_URL = "";
inline constexpr bool DISPLAY_QR_ENABLED = true;
inline constexpr std::string_view PAGE_QR_ENABLED = "true";  // page context: text, also for an empty row
// branding (pages use PROJECT_NAME for an absent title; backups use this slug)
inline constexpr std::string_view BACKUP_TITLE_SLUG = "ombrix";
inline constexpr std::string_view CLIENT_LOGO = "";
// display layouts: today's single slide, each effect off; reactions on
inline constexpr std::string_view DISPLAY_LAYOUT = "single";
inline constexpr std::string_view DISPLAY_EFFECT = "false";  // pan and zoom, portrait blur, text cards
inline constexpr std::string_view REACTIONS_ENABLED = "true";
// moderation
inline constexpr std::string_view MODERATION_MODE = "off";
inline constexpr bool MODERATION_TEXT_ENABLED = true;
inline constexpr bool MODERATION_IMAGE_ENABLED = true;
inline constexpr bool MODERATION_AUTO_APPROVE_SAFE = false;
inline constexpr double MODERATION_TEXT_PENDING = 0.35;
inline constexpr double MODERATION_TEXT_REJECT = 0.7;
inline constexpr double MODERATION_IMAGE_PENDING = 0.18;
inline constexpr double MODERATION_IMAGE_REJECT = 0.32;
// blind test: every flag false, no buzzer
inline constexpr std::string_view BLINDTEST_FLAG = "false";

}  // namespace ombrix::defaults
