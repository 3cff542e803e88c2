/*
 * Scores guests' texts and pictures and turns each score into a decision with reasons, and also
 * reads, writes and records what that needs in the database. A text is put in several forms
 * (trimmed, lower-cased, normalised, compacted); banned words, fixed rules and weighted signals
 * each look at the forms that suit them, and the highest score wins. A picture is first planned
 * from its header, then decoded at a small sample size and scored by its skin share; the
 * asynchronous path reserves the planned memory between those two steps. Both paths end in
 * _decision_from_score, while disabled checks and picture failures return "pending" directly. The
 * memory budget for pictures is the one mutable object shared between calls.
 */
#include "services/moderation_service.hpp"

#include "core/decimal.hpp"
#include "core/logging.hpp"
#include "db/models.hpp"
#include "db/settings_store.hpp"
#include "services/banned_words.hpp"
#include "services/picture_reduction.hpp"
#include "services/skin_ratio.hpp"
#include "services/text_normalizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

namespace ombrix::services {

// The extern declaration in the header gives this const object external linkage; without it, a
// const at namespace scope would be local to this file.
const ModerationService moderation_service;

// The signals' patterns, each written so that a search over a text of n
// characters takes O(n) steps; each matches exactly the texts that its plain
// form (in the comment above it) matches.
//
// An address: \b[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}\b. Searched plainly, every
// start inside a long run of [\w.+-] ("a.a.a.a...") scans to the run's end
// for an "@": quadratic. '@' is not in the run's class, so the run never
// gives characters back (possessive), and when what follows the run fails,
// every later start inside the same run reaches the same end and fails the
// same way: (*SKIP) resumes the search after the run.
const UnicodeRegex ModerationService::_RE_EMAIL(R"(\b[\w.+-]++(*SKIP)@[\w.-]+\.[A-Za-z]{2,}\b)", true, true);
// A French number: \b(?:\+?33\s*|0)\s*[1-9](?:[\s.\-]*\d{2}){4}\b. The two
// \s* in a row after "33" split a run of k spaces in k + 1 ways, each tried
// again on failure ("33" and many spaces: quadratic, and the old search gave
// up at its work limit). \s*\s* is \s*.
const UnicodeRegex ModerationService::_RE_PHONE_FR(R"(\b(?:\+?33|0)\s*[1-9](?:[\s.\-]*\d{2}){4}\b)", false, true);
// Short alternatives between word edges: each attempt reads at most 9 characters.
const UnicodeRegex ModerationService::_RE_SOCIAL(
    R"(\b(insta(?:gram)?|snap(?:chat)?|tiktok|discord|telegram|whats?app|fb|facebook)\b)", true, true);
// One character and at least six more copies of it: (.)\1{6,}. Seven in a
// row exist exactly when six copies follow one character, and the exact
// count never consumes a long run (whose greedy repeat filled the JIT's stack).
const UnicodeRegex ModerationService::_RE_REPEAT(R"((.)\1{6})", false, true);

// The words are compared with normalised text, so they must be written without accents, capitals
// or look-alike digits: "Bâtard" arrives here as "batard". A group signals at most once however
// many of its words occur, and groups add up through _combine_weights: a strong insult with a mild
// one gives 1 - 0.22 * 0.45 = 0.901.
const std::vector<ModerationService::AiGroup> ModerationService::_AI_GROUPS{
    {"strong_insult",
     {"tg", "fdp", "ntm", "fuck", "pute", "bitch", "batard", "encule", "salope", "asshole", "connard", "connasse"},
     0.78},
    {"mild_profanity", {"merde", "bordel", "putain"}, 0.55},
    {"sexual", {"nude", "porn", "sexe", "porno"}, 0.82},
    {"harassment", {"tuer", "menace", "suicide"}, 0.7},
};

namespace {

using Json = nlohmann::json;

// Whole-word search: the literal text between two word boundaries.
bool contains_word(std::string_view text, std::string_view word) {
  // The word is escaped so that its punctuation is matched literally and not read as pattern
  // syntax. A word from which no pattern can be built counts as not found, so one bad entry does
  // not stop the scoring of the text.
  try {
    return UnicodeRegex("\\b" + UnicodeRegex::escape(word) + "\\b").search(text);
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// An empty part is found at position 0 of every text, so callers must rule out empty words before
// they call this.
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// ---------------------------------------------------------------- text scoring

std::string ModerationService::_strip_accents(std::string_view text) { return text::strip_accents(text); }

// Replaces look-alikes first, then strips accents, then lower-cases, and only then keeps a-z and
// 0-9. Accents have to go before that last filter, or an accented letter would be taken for a
// separator and split its word. For example "C0n-n4rd !!" becomes "Con-nard !!", then "con nard".
std::string ModerationService::_normalize_text(std::string_view input) {
  if (input.empty()) return "";
  // The table is keyed by code point, and the euro sign takes several bytes in UTF-8, so the
  // search runs over decoded characters and not over bytes.
  std::u32string chars = text::decode_utf8(input);
  std::string replaced;
  replaced.reserve(input.size());
  for (char32_t c : chars) {
    auto hit = std::find_if(_LEET_TABLE.begin(), _LEET_TABLE.end(), [c](const auto& e) { return e.first == c; });
    if (hit != _LEET_TABLE.end()) replaced += hit->second;
    else replaced += text::encode_utf8(std::u32string_view(&c, 1));
  }
  std::string lowered = text::to_lower(text::strip_accents(replaced));
  // Runs of anything but a-z and 0-9 become one space; no space at the ends.
  std::string out;
  out.reserve(lowered.size());
  // A separator is only remembered here; its space is written when the next kept character
  // arrives. A run at the end therefore leaves no space, and the test on `out` drops one at the
  // start.
  bool gap = false;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

// Joins the words so that letters spaced out or cut by punctuation meet again: "f d p" gives
// "fdp". Removing ' ' is enough because _normalize_text leaves no other blank.
std::string ModerationService::_compact_text(std::string_view normalized) {
  std::string out;
  out.reserve(normalized.size());
  for (char c : normalized)
    if (c != ' ') out += c;
  return out;
}

// Multiplies what each weight leaves over and returns the complement, so every further signal
// raises the score without passing 1. Weights 0.65 and 0.45 give 1 - 0.35 * 0.55 = 0.8075. An
// empty list gives 0.
double ModerationService::_combine_weights(const std::vector<double>& weights) {
  double p = 1.0;
  for (double w : weights) {
    // NaN needs its own test: it compares false with everything, so it would pass both range
    // checks and make the whole product NaN.
    if (std::isnan(w) || w <= 0) continue;
    if (w >= 1) return 1.0;
    p *= (1.0 - w);
  }
  return std::clamp(1.0 - p, 0.0, 1.0);
}

std::vector<std::string> ModerationService::_dedupe_reasons(const std::vector<std::string>& reasons) {
  std::vector<std::string> out;
  // The views point into the strings of `reasons`, which outlives this set; viewing the copies in
  // `out` instead would break when that vector grows and moves its strings.
  std::set<std::string_view> seen;
  for (const std::string& r : reasons)
    if (!r.empty() && seen.insert(r).second) out.push_back(r);
  return out;
}

// Each signal adds one reason and one weight, and the weights are combined at the end. The raw
// text must come with its capitals and punctuation intact, since the capitals and "!?" signals
// read it; the word groups use the normalised and compact forms.
std::pair<double, std::vector<std::string>> ModerationService::_ai_score_text(std::string_view raw_in,
                                                                              std::string_view norm_in,
                                                                              std::string_view compact_in) {
  const std::string raw = text::sanitize_utf8(raw_in);
  const std::string norm = text::sanitize_utf8(norm_in);
  const std::string compact = text::sanitize_utf8(compact_in);
  std::vector<std::string> reasons;
  std::vector<double> weights;
  auto signal = [&](std::string reason, double weight) {
    reasons.push_back(std::move(reason));
    weights.push_back(weight);
  };

  if (_RE_EMAIL.search(raw) || _RE_EMAIL.search(norm)) signal("ai:email", 0.65);
  // The digit count is only a fallback for texts in which no phone number was found, so one number
  // does not weigh twice.
  if (_RE_PHONE_FR.search(raw) || _RE_PHONE_FR.search(norm)) signal("ai:phone", 0.65);
  else if (text::count_decimal_digits(raw) >= 10) signal("ai:many_digits", 0.45);
  if (_RE_SOCIAL.search(raw) || _RE_SOCIAL.search(norm)) signal("ai:social", 0.45);

  // Under ten letters the share of capitals says little, so short shouts are left alone. From
  // there, 60 percent is enough: 6 capitals out of 10 letters signal, 5 do not.
  text::LetterCount letters = text::count_letters(raw);
  if (letters.letters >= 10 &&
      static_cast<double>(letters.upper) / static_cast<double>(std::max<size_t>(1, letters.letters)) >= 0.6)
    signal("ai:caps", 0.25);

  if (std::count(raw.begin(), raw.end(), '!') + std::count(raw.begin(), raw.end(), '?') >= 6)
    signal("ai:aggressive_punct", 0.2);

  // The tokens are views into the local `norm`, which must stay unchanged while they are used.
  std::set<std::string_view> tokens;
  // When no space is left, find returns npos and min turns it into the text's end; `start` then
  // becomes size + 1 and the loop stops. An empty text adds one empty token, which equals no
  // listed word.
  for (size_t start = 0; start <= norm.size();) {
    size_t end = std::min(norm.find(' ', start), norm.size());
    tokens.insert(std::string_view(norm).substr(start, end - start));
    start = end + 1;
  }
  for (const AiGroup& group : _AI_GROUPS) {
    // A whole token is tried first. Failing that, words of three letters or more are sought in the
    // compact text, which catches "f u c k". The two-letter "tg" counts only as a token, since
    // those two letters easily meet by chance once the spaces are gone.
    bool hit = std::any_of(group.words.begin(), group.words.end(), [&](std::string_view w) { return tokens.count(w); });
    if (!hit)
      hit = std::any_of(group.words.begin(), group.words.end(),
                        [&](std::string_view w) { return w.size() >= 3 && contains(compact, w); });
    if (hit) signal("ai:" + std::string(group.label), group.weight);
  }

  return {_combine_weights(weights), _dedupe_reasons(reasons)};
}

ModerationResult ModerationService::moderate_text(db::DbSession& db, std::string_view pseudo,
                                                  std::string_view message, const ModerationSettings& s) const {
  // Tested before the settings read, so a disabled check costs no query; score_text repeats the
  // test because it can be called on its own.
  if (!s.text_enabled) return ModerationResult{"pending", 0.0, {"texte:disabled"}};
  return score_text(settings_store::read(db, keys::BANNED_WORDS), pseudo, message, s);
}

ModerationResult ModerationService::score_text(const std::optional<std::string>& stored_banned_words,
                                               std::string_view pseudo, std::string_view message,
                                               const ModerationSettings& s) const {
  if (!s.text_enabled) return ModerationResult{"pending", 0.0, {"texte:disabled"}};

  // Nickname and message are scored as one text. The space keeps the last word of one and the
  // first of the other apart for the whole-word searches.
  std::string joined(pseudo);
  joined += ' ';
  joined += message;
  // `raw` keeps its capitals for the signals, while the banned words and the fixed rules compare
  // against `raw_lower`.
  const std::string raw = text::trim_space(joined);  // also makes the text well-formed UTF-8
  const std::string raw_lower = text::to_lower(raw);
  const std::string norm = _normalize_text(raw_lower);
  const std::string compact = _compact_text(norm);
  double score = 0.0;
  std::vector<std::string> reasons;

  // If the stored value cannot be parsed, the list stays empty and the rules and signals below
  // still apply.
  std::vector<BannedWord> words;
  try {
    words = parse_banned_words(stored_banned_words);
  } catch (const std::invalid_argument&) {
    // a value that is not a list holds no word
  }
  for (const BannedWord& word : words) {
    // A banned word goes through the same steps as the text, so that the two can be compared form
    // by form. Entries that are blank are skipped, as an empty word would be found in every text.
    const std::string w_raw = text::to_lower(text::trim_space(word.text));
    if (w_raw.empty()) continue;
    const std::string w_norm = _normalize_text(w_raw);
    const std::string w_compact = _compact_text(w_norm);
    const char* found = nullptr;
    // A single word of three or more normalised characters is first sought between word
    // boundaries, then anywhere in the compact text. Shorter words and phrases are sought as plain
    // substrings. A word with no Latin letter or look-alike may normalise to nothing; it is then
    // compared in its lower-cased form only, which is why the other forms are tested for
    // emptiness.
    if (w_norm.size() >= 3 && !contains(w_norm, " ")) {
      if (contains_word(raw_lower, w_raw) || contains_word(norm, w_norm)) found = "banned_word";
      else if (contains(compact, w_compact)) found = "banned_word_obfuscated";
    } else {
      if (contains(raw_lower, w_raw) || (!w_norm.empty() && contains(norm, w_norm))) found = "banned_word";
      else if (!w_compact.empty() && contains(compact, w_compact)) found = "banned_word_obfuscated";
    }
    // The loop goes on after a hit, so both kinds of reason can be reported; repeats of the same
    // reason are removed at the end.
    if (found) {
      reasons.emplace_back(found);
      score = std::max(score, 1.0);
    }
  }

  // From here on, scores are not added up: each rule only raises the score to its own level if it
  // is lower. A link (0.55) in a very long text (0.4) stays at 0.55.
  if (contains(raw_lower, "http://") || contains(raw_lower, "https://") || contains(raw_lower, "www.")) {
    reasons.emplace_back("contains_link");
    score = std::max(score, 0.55);
  }
  // Counted in code points, so accented letters do not count double; exactly 260 still passes.
  if (text::code_point_count(raw) > 260) {
    reasons.emplace_back("very_long_text");
    score = std::max(score, 0.4);
  }
  // Searching the lower-cased text makes a run of mixed case such as "aaAAaaA" count as one
  // repeated character.
  if (_RE_REPEAT.search(raw_lower)) {
    reasons.emplace_back("repeat_chars");
    score = std::max(score, 0.45);
  }

  // The signals are already combined among themselves and join the rules by maximum: a link (0.55)
  // with an e-mail address (0.65) gives 0.65.
  auto [signal_score, signal_reasons] = _ai_score_text(raw, norm, compact);
  if (signal_score > 0) {
    reasons.insert(reasons.end(), signal_reasons.begin(), signal_reasons.end());
    score = std::max(score, signal_score);
  }

  return _decision_from_score(score, _dedupe_reasons(reasons), s, "text");
}

// Maps a score to a decision. Modes other than "log" and "auto" leave everything "pending",
// whatever the score.
ModerationResult ModerationService::_decision_from_score(double score, std::vector<std::string> reasons,
                                                         const ModerationSettings& s, std::string_view kind) const {
  ModerationResult result;
  result.score = score;
  result.reasons = std::move(reasons);
  // Keeps the promise that a result has at least one reason, for example "text:ok".
  if (result.reasons.empty()) result.reasons.push_back(std::string(kind) + ":ok");
  result.decision = "pending";
  if (s.mode == "log" || s.mode == "auto") {
    const bool text = kind == "text";
    const double pending = text ? s.text_pending : s.image_pending;
    const double reject = text ? s.text_reject : s.image_reject;
    // Both limits are inclusive and the higher one is tested first. With 0.5 and 0.8, a score of
    // 0.8 is rejected and 0.5 is pending. Below 0.5 only "auto" with automatic approval gives
    // "approved"; in "log" the result stays "pending".
    if (score >= reject) result.decision = "rejected";
    else if (score >= pending) result.decision = "pending";
    else if (s.mode == "auto" && s.auto_approve_safe) result.decision = "approved";
  }
  return result;
}

// ---------------------------------------------------------------- settings

ModerationSettings ModerationService::get_settings(db::DbSession& db) const {
  static constexpr std::array<std::string_view, 8> kKeys{KEY_MODE,         KEY_TEXT_ENABLED, KEY_IMAGE_ENABLED,
                                                         KEY_AUTO_APPROVE, KEY_TEXT_PENDING, KEY_TEXT_REJECT,
                                                         KEY_IMAGE_PENDING, KEY_IMAGE_REJECT};
  // The number of placeholders must match kKeys; a new key needs a change in both. Binding
  // positions start at 1, hence i + 1.
  auto st = db.prepare("SELECT key, value FROM settings WHERE key IN (?, ?, ?, ?, ?, ?, ?, ?)");
  for (size_t i = 0; i < kKeys.size(); ++i) st.bind(static_cast<int>(i + 1), std::string(kKeys[i]));
  std::map<std::string, std::string, std::less<>> stored;
  while (st.executeStep()) stored[st.getColumn(0).getString()] = st.getColumn(1).getString();
  // An absent key gives nullopt, which stays distinct from a stored empty string, so the readers
  // below can choose the default.
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto it = stored.find(key);
    if (it == stored.end()) return std::nullopt;
    return it->second;
  };

  // The record starts with the defaults, so each field passed as a fallback below still holds its
  // default when it is read.
  ModerationSettings s;
  s.mode = settings_store::moderation_mode(value(KEY_MODE));
  auto flag = [&](std::string_view key, bool fallback) { return settings_store::flag_value(value(key), fallback); };
  s.text_enabled = flag(KEY_TEXT_ENABLED, s.text_enabled);
  s.image_enabled = flag(KEY_IMAGE_ENABLED, s.image_enabled);
  s.auto_approve_safe = flag(KEY_AUTO_APPROVE, s.auto_approve_safe);

  // A number outside 0..1 is clamped (infinities included); text that is not
  // a number, and NaN, give the default.
  auto threshold = [&](std::string_view key, double fallback) {
    // An absent key takes the same path as a stored one, with the default written out as text and
    // parsed back.
    std::optional<double> v = parse_decimal(value(key).value_or(format_decimal(fallback)));
    // NaN must be caught before the clamp, which would hand it back unchanged; every later
    // comparison with it would then be false.
    if (!v || std::isnan(*v)) return fallback;
    return std::clamp(*v, 0.0, 1.0);
  };
  s.text_pending = threshold(KEY_TEXT_PENDING, s.text_pending);
  s.text_reject = threshold(KEY_TEXT_REJECT, s.text_reject);
  s.image_pending = threshold(KEY_IMAGE_PENDING, s.image_pending);
  s.image_reject = threshold(KEY_IMAGE_REJECT, s.image_reject);
  // A reversed pair would leave no "pending" band, since the reject limit is tested first. Stored
  // limits 0.9 and 0.4 are read as pending 0.4 and reject 0.9.
  if (s.text_pending > s.text_reject) std::swap(s.text_pending, s.text_reject);
  if (s.image_pending > s.image_reject) std::swap(s.image_pending, s.image_reject);
  return s;
}

// Writes the values as given; clamping and ordering happen in get_settings when they are read
// back. A field added to the record needs a line both here and there.
void ModerationService::save_settings(db::DbSession& db, const ModerationSettings& s) const {
  settings_store::_update_setting(db, KEY_MODE, s.mode);
  settings_store::_update_setting(db, KEY_TEXT_ENABLED, settings_store::flag_text(s.text_enabled));
  settings_store::_update_setting(db, KEY_IMAGE_ENABLED, settings_store::flag_text(s.image_enabled));
  settings_store::_update_setting(db, KEY_AUTO_APPROVE, settings_store::flag_text(s.auto_approve_safe));
  settings_store::_update_setting(db, KEY_TEXT_PENDING, format_decimal(s.text_pending));
  settings_store::_update_setting(db, KEY_TEXT_REJECT, format_decimal(s.text_reject));
  settings_store::_update_setting(db, KEY_IMAGE_PENDING, format_decimal(s.image_pending));
  settings_store::_update_setting(db, KEY_IMAGE_REJECT, format_decimal(s.image_reject));
}

// ---------------------------------------------------------------- pictures

double ModerationService::_skin_ratio(const image::RgbImage& picture) { return image::skin_ratio(picture); }

std::optional<ModerationResult> ModerationService::image_shortcut(std::string_view filetype,
                                                                  const ModerationSettings& s) const {
  // The switch comes before the file type, so with the check off a video also reports
  // "image:disabled".
  if (!s.image_enabled) return ModerationResult{"pending", 0.0, {"image:disabled"}};
  if (filetype == "video") return _decision_from_score(0.0, {"video:not_analyzed"}, s, "image");
  return std::nullopt;
}

ByteBudget& ModerationService::picture_budget() {
  // Built on the first call, which the language makes thread-safe, and then shared by every
  // caller; its reservations only mean something if all go through this one object.
  static ByteBudget budget(PICTURE_MEMORY_BUDGET);
  return budget;
}

namespace {

// A failure is always "pending" with score 0, so a picture that could not be read is neither
// approved nor rejected by the settings.
ModerationResult image_failure(const std::string& kind) { return ModerationResult{"pending", 0.0, {"image_error:" + kind}}; }

// Runs a step of the picture check, turning its failure into the result.
template <class F>
std::variant<std::invoke_result_t<F>, ModerationResult> picture_step(F step) {
  // The order of the handlers matters: ImageError carries its own kind, and bad_alloc derives from
  // std::exception, so the general handler must come last or it would report both as "internal".
  try {
    return step();
  } catch (const image::ImageError& e) {
    return image_failure(e.kind());
  } catch (const std::bad_alloc&) {
    return image_failure("out_of_memory");
  } catch (const std::exception&) {
    return image_failure("internal");
  }
}

}  // namespace

// Works from the header alone: the sample's size follows from the picture's dimensions, and the
// memory total from the file and that size.
std::variant<ModerationService::PicturePlan, ModerationResult> ModerationService::plan_picture(
    const std::filesystem::path& path) {
  auto planned = picture_step([&] {
    PicturePlan plan;
    const image::DecodeNeed header = image::decode_need(path);
    plan.sample = image::skin_sample_size(header.width, header.height);
    plan.total = image::reduced_bytes(path, plan.sample.width, plan.sample.height);
    return plan;
  });
  // A plan above the budget's capacity could not fit even with no other picture in progress, so it
  // is refused here and never reaches the wait in moderate_image.
  if (auto* plan = std::get_if<PicturePlan>(&planned);
      plan && (plan->total > image::MAX_PICTURE_BYTES || plan->total > picture_budget().capacity()))
    return image_failure("too_large");
  return planned;
}

ModerationResult ModerationService::check_planned(const std::filesystem::path& path, const PicturePlan& plan,
                                                  const ModerationSettings& s) const {
  auto measured = picture_step([&] {
    // decoded straight at the sample's size, within what was reserved for it
    const image::RgbImage sample = image::decode_reduced_file(path, plan.sample.width, plan.sample.height, plan.total);
    return image::skin_share(sample);
  });
  if (auto* failed = std::get_if<ModerationResult>(&measured)) return *failed;
  const double ratio = std::get<double>(measured);
  // The reason shows three decimals, so 0.4236 reads "skin_ratio:0.424", while the decision uses
  // the unrounded ratio. to_chars writes a point whatever the locale; 32 characters are ample for
  // a share between 0 and 1.
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, ratio, std::chars_format::fixed, 3).ptr;
  return _decision_from_score(ratio, {"skin_ratio:" + std::string(digits, end)}, s, "image");
}

ModerationResult ModerationService::moderate_image_blocking(const std::filesystem::path& path,
                                                            std::string_view filetype,
                                                            const ModerationSettings& s) const {
  if (auto shortcut = image_shortcut(filetype, s)) return *shortcut;
  auto planned = plan_picture(path);
  if (auto* failed = std::get_if<ModerationResult>(&planned)) return *failed;
  return check_planned(path, std::get<PicturePlan>(planned), s);
}

// The arguments are taken by value so that they live in the coroutine's frame; references to a
// caller's objects could dangle once it is suspended.
Task<ModerationResult> ModerationService::moderate_image(std::filesystem::path path, std::string filetype,
                                                         ModerationSettings s) const {
  if (auto shortcut = image_shortcut(filetype, s)) co_return *shortcut;
  // The header first (a short read), then the decoding once its memory is free.
  auto plan_it = [&path] { return plan_picture(path); };
  // `plan_it` is a named local that outlives the await; it refers to `path` in the frame, which
  // stays valid while the worker runs.
  auto planned = co_await run_blocking(plan_it);
  if (auto* failed = std::get_if<ModerationResult>(&planned)) co_return *failed;
  const PicturePlan plan = std::get<PicturePlan>(planned);
  // The amount is known only from the plan, so the wait comes after the header read. The lease is
  // a named local so that it lasts until the decoding below has finished; a discarded temporary
  // would end before it.
  ByteBudget::Lease lease = co_await picture_budget().reserve(plan.total);
  auto check = [this, &path, &plan, &s] { return check_planned(path, plan, s); };
  co_return co_await run_blocking(check);
}

// ---------------------------------------------------------------- log

void ModerationService::log(db::DbSession& db, std::optional<std::int64_t> post_id, std::string_view input_type,
                            std::string_view mode, std::string_view decision, double score,
                            const std::vector<std::string>& reasons) const {
  try {
    db::ModerationLog row;
    row.post_id = post_id;
    row.created_at = db::now_seconds();
    row.input_type = std::string(input_type);
    row.score = score;
    row.decision = std::string(decision);
    row.mode = std::string(mode);
    for (size_t i = 0; i < reasons.size(); ++i) {
      if (i) row.reasons += ';';
      row.reasons += reasons[i];
    }
    db::moderation_logs::insert(db, row);
  } catch (const std::exception& e) {
    // `throw;` passes on the original exception with its type, which the caller needs to recognise
    // a busy database and run its work again.
    if (db::is_busy_error(e)) throw;
    // Writing the warning can itself throw, for instance when building the string runs out of
    // memory; that is swallowed too, so a lost log row does not fail the moderation.
    try {
      log_warning(std::string("[MODERATION] Journal de modération non enregistré : ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace ombrix::services
