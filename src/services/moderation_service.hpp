// The moderation engine: scoring of a guest's texts and pictures, the
// organiser's moderation settings and the moderation log.
//
// Text scoring is local and deterministic: a normalisation that undoes common
// disguises (accents, look-alike digits and symbols, punctuation between
// letters), the organiser's banned words, a few fixed rules (links, length,
// repeated characters) and weighted signals (contact details, shouting, word
// groups) combined by a saturating noisy-or. Pictures are scored by their
// share of skin-tone pixels. Both scores go through the same decision
// function, with the text or the image thresholds.
//
// The service keeps no state between calls: the settings record is passed in
// by the caller, and the banned words are read from the settings store on
// every call.
#pragma once

#include "core/async.hpp"
#include "db/database.hpp"
#include "db/setting_keys.hpp"
#include "services/image_decoder.hpp"
#include "services/skin_ratio.hpp"
#include "services/unicode_regex.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ombrix::services {

struct ModerationSettings {
  std::string mode = std::string(defaults::MODERATION_MODE);  // "off", "log" or "auto"
  bool text_enabled = defaults::MODERATION_TEXT_ENABLED;
  bool image_enabled = defaults::MODERATION_IMAGE_ENABLED;
  bool auto_approve_safe = defaults::MODERATION_AUTO_APPROVE_SAFE;
  double text_pending = defaults::MODERATION_TEXT_PENDING;
  double text_reject = defaults::MODERATION_TEXT_REJECT;
  double image_pending = defaults::MODERATION_IMAGE_PENDING;
  double image_reject = defaults::MODERATION_IMAGE_REJECT;

  bool operator==(const ModerationSettings&) const = default;
};

struct ModerationResult {
  std::string decision;  // "pending", "approved" or "rejected"
  double score = 0.0;    // 0..1
  std::vector<std::string> reasons;  // in the order found, no duplicates, never empty

  bool operator==(const ModerationResult&) const = default;
};

class ModerationService {
 public:
  static constexpr std::string_view KEY_MODE = keys::MODERATION_MODE;
  static constexpr std::string_view KEY_TEXT_ENABLED = keys::MODERATION_TEXT_ENABLED;
  static constexpr std::string_view KEY_IMAGE_ENABLED = keys::MODERATION_IMAGE_ENABLED;
  static constexpr std::string_view KEY_AUTO_APPROVE = keys::MODERATION_AUTO_APPROVE_SAFE;
  static constexpr std::string_view KEY_TEXT_PENDING = keys::MODERATION_TEXT_PENDING;
  static constexpr std::string_view KEY_TEXT_REJECT = keys::MODERATION_TEXT_REJECT;
  static constexpr std::string_view KEY_IMAGE_PENDING = keys::MODERATION_IMAGE_PENDING;
  static constexpr std::string_view KEY_IMAGE_REJECT = keys::MODERATION_IMAGE_REJECT;

  // Look-alike characters and the letter each stands for.
  static constexpr std::array<std::pair<char32_t, char>, 13> _LEET_TABLE{{
      {U'0', 'o'}, {U'1', 'i'}, {U'2', 'z'}, {U'3', 'e'}, {U'4', 'a'}, {U'5', 's'}, {U'6', 'g'},
      {U'7', 't'}, {U'8', 'b'}, {U'9', 'g'}, {U'@', 'a'}, {U'\u20AC', 'e'}, {U'$', 's'},
  }};

  static const UnicodeRegex _RE_EMAIL;     // case-insensitive
  static const UnicodeRegex _RE_PHONE_FR;  // a French telephone number
  static const UnicodeRegex _RE_SOCIAL;    // case-insensitive
  static const UnicodeRegex _RE_REPEAT;    // one character and six more copies of it (but a line feed)

  struct AiGroup {
    std::string_view label;
    std::vector<std::string_view> words;  // lower-case ASCII
    double weight;
  };
  static const std::vector<AiGroup> _AI_GROUPS;  // tested in this order

  // ------------------------------------------------------------ text scoring

  // Scores a guest's nickname and message (absent ones passed as empty),
  // reading the banned words through the caller's session; writes nothing.
  // Throws only when the database read fails.
  ModerationResult moderate_text(db::DbSession& db, std::string_view pseudo, std::string_view message,
                                 const ModerationSettings& s) const;
  // The same scoring with the stored `banned_words` value passed in (as read
  // by the caller, nothing when absent). Touches no database: it runs on the
  // worker pool, since its work grows with the text (up to 2 MiB).
  ModerationResult score_text(const std::optional<std::string>& stored_banned_words, std::string_view pseudo,
                              std::string_view message, const ModerationSettings& s) const;

  // kind "text" uses the text thresholds, anything else the image ones.
  ModerationResult _decision_from_score(double score, std::vector<std::string> reasons,
                                        const ModerationSettings& s, std::string_view kind) const;

  static std::string _strip_accents(std::string_view text);
  static std::string _normalize_text(std::string_view text);
  static std::string _compact_text(std::string_view normalized);
  // Noisy-or of the weights in list order; weights <= 0 or not a number are
  // skipped, a weight >= 1 gives 1.0.
  static double _combine_weights(const std::vector<double>& weights);
  static std::vector<std::string> _dedupe_reasons(const std::vector<std::string>& reasons);
  // The heuristic signals: (combined score, reasons in the order found).
  static std::pair<double, std::vector<std::string>> _ai_score_text(std::string_view raw, std::string_view norm,
                                                                    std::string_view compact);

  // ------------------------------------------------------------ settings

  // The eight moderation keys, read in one query, with the reading rules:
  // defaults for absent keys, mode trimmed, lower-cased and checked,
  // thresholds clamped to 0..1 and each pending/reject pair put in order.
  ModerationSettings get_settings(db::DbSession& db) const;
  // Writes the eight keys; the caller commits.
  void save_settings(db::DbSession& db, const ModerationSettings& s) const;

  // ------------------------------------------------------------ pictures

  // Memory for the pictures being checked at once (and the thumbnails being
  // made, which share it): their decoded pixels and the decoders' and the
  // resize's buffers, counted from each picture's header before anything is
  // allocated for it. A picture is decoded no larger than its 420-pixel
  // sample needs (picture_reduction.hpp), which keeps most under a few MiB
  // whatever their size; one that would still need more than
  // image::MAX_PICTURE_BYTES (64 MiB), or more than the whole budget, is
  // refused ("image_error:too_large"); one that does not fit beside those in
  // progress waits its turn. Two pictures at the largest fit at once.
  static constexpr std::size_t PICTURE_MEMORY_BUDGET = std::size_t{128} << 20;
  static ByteBudget& picture_budget();

  // The check of a stored guest file (filetype "image" or "video"). Decoding
  // runs on the worker pool within the picture budget, so the event loop
  // keeps serving meanwhile. Never throws: a file that cannot be decoded
  // gives "pending" with an "image_error:<kind>" reason.
  Task<ModerationResult> moderate_image(std::filesystem::path path, std::string filetype,
                                        ModerationSettings s) const;
  // The same check on the calling thread (it does not wait for the budget,
  // but a picture over the whole budget is refused the same way).
  ModerationResult moderate_image_blocking(const std::filesystem::path& path, std::string_view filetype,
                                           const ModerationSettings& s) const;

  static double _skin_ratio(const image::RgbImage& picture);

  // ------------------------------------------------------------ log

  // Adds one moderation_logs row to the session (reasons joined with ";",
  // created now); does not commit. Errors are logged as a warning and
  // otherwise ignored, but for a busy database, which is thrown so that the
  // caller's unit of work runs again (db::with_session).
  void log(db::DbSession& db, std::optional<std::int64_t> post_id, std::string_view input_type,
           std::string_view mode, std::string_view decision, double score,
           const std::vector<std::string>& reasons) const;

 private:
  // Checks that need no decoding (disabled check, video); nothing otherwise.
  std::optional<ModerationResult> image_shortcut(std::string_view filetype, const ModerationSettings& s) const;
  // What a picture's check needs, from its header: the sample's size and
  // the memory of decoding the picture to it; or the failure that ends the
  // check.
  struct PicturePlan {
    image::Size sample;
    std::size_t total = 0;
  };
  static std::variant<PicturePlan, ModerationResult> plan_picture(const std::filesystem::path& path);
  ModerationResult check_planned(const std::filesystem::path& path, const PicturePlan& plan,
                                 const ModerationSettings& s) const;
};

extern const ModerationService moderation_service;

}  // namespace ombrix::services
