#include "api/upload.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "db/settings_store.hpp"
#include "db/unit_of_work.hpp"
#include "http/form.hpp"
#include "hub/events.hpp"
#include "services/banned_words.hpp"
#include "services/slideshow_service.hpp"
#include "services/file_manager.hpp"
#include "services/moderation_service.hpp"
#include "services/text_normalizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

namespace ombrix::api {

namespace fs = std::filesystem;
using services::ModerationResult;
using services::ModerationSettings;

namespace {

constexpr std::size_t kFieldLimit = 1 << 20;  // text fields: 1 MiB each

http::Response answer(int status, const char* state, const std::string* message = nullptr) {
  nlohmann::ordered_json j;
  j["status"] = state;
  if (message) j["message"] = *message;
  return http::Response::json(j, status);
}

// What the guest's form may hold, received by the HTTP layer: the two text
// fields, and the file into the uploads folder under a temporary name. A
// refused file name does not stop the reading (the banned-word check, which
// comes first, sees every field); a file or a field over its limit does.
http::FormRules form_rules(const services::FileManager& files) {
  http::FormRules rules;
  rules.fields = {{"pseudo", kFieldLimit}, {"message", kFieldLimit}};
  http::FileFieldRule file;
  file.name = "file";
  file.limit = static_cast<std::uint64_t>(files.max_bytes());
  file.folder = files.folder();
  file.empty_filename_is_no_file = true;  // a file part without a client file name is no file
  file.check = [&files](const std::string& client_name) -> std::optional<std::string> {
    try {
      files.extension_of(client_name);
    } catch (const services::UploadRefused& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  file.refusal_ends_reading = false;
  rules.file = std::move(file);
  rules.plain_body_limit = 2 * kFieldLimit;  // a plain form carries text fields only
  return rules;
}

// The form's own refusals, as the guest is told them.
void refuse_unfinished_form(const http::ReceivedForm& form) {
  using End = http::ReceivedForm::End;
  form.rethrow_failure();
  if (form.end == End::field_too_long) throw http::HttpError(413, "Champ trop long (max 1 MB)");
  if (form.end == End::body_too_large) throw http::HttpError(413, "Formulaire trop volumineux");
}

// A banned word anywhere in the lower-cased nickname and message, given the
// stored list (work that grows with the text: run on a worker).
bool contains_banned_word(const std::optional<std::string>& stored, const std::string& pseudo,
                          const std::string& message) {
  try {
    const std::vector<services::BannedWord> words = services::parse_banned_words(stored);
    if (words.empty()) return false;
    const std::string searched = services::text::to_lower(pseudo + " " + message);
    for (const services::BannedWord& word : words) {
      if (!word.is_text) throw std::runtime_error("un mot n'est pas un texte");
      if (word.text.empty()) continue;
      const std::string w = services::text::to_lower(trim_space(word.text));
      if (!w.empty() && searched.find(w) != std::string::npos) return true;
    }
  } catch (const std::exception& e) {
    log_warning(std::string("Erreur lors de la vérification des mots bannis : ") + e.what());
  }
  return false;
}

std::string merge_status(const std::string& so_far, const std::string& file_decision) {
  if (so_far == "rejected" || file_decision == "rejected") return "rejected";
  if (so_far == "pending" || file_decision == "pending") return "pending";
  return "approved";
}

// What the scoring reads from the database: the settings and, when text is
// scored, the banned words.
struct ModerationInput {
  ModerationSettings settings;
  std::optional<std::string> banned_words;
};

// The moderation's outcome: the post's status and what the log keeps of it
// (no settings when they could not be read).
struct Verdict {
  std::string status = "pending";
  std::optional<ModerationSettings> settings;
  std::optional<ModerationResult> text_result, file_result;
};

// The guest's post as the form carried it.
struct Submission {
  std::string pseudo;
  std::string message;
};

Submission read_submission(const http::ReceivedForm& form) {
  const auto field = [&form](const char* name) -> const std::string* {
    auto it = form.fields.find(name);
    return it == form.fields.end() ? nullptr : &it->second;
  };
  Submission sub;
  sub.pseudo = field("pseudo") && !field("pseudo")->empty() ? *field("pseudo") : "Anonyme";
  sub.message = field("message") ? *field("message") : "";
  return sub;
}

// Banned words: nothing is kept of a refused post. The list is read on the
// loop, searched on a worker.
Task<bool> refused_for_banned_words(db::Engine& engine, const Submission& sub) {
  std::optional<std::string> stored_words;
  try {
    auto read_words = [](db::DbSession& s) {
      auto words = settings_store::read(s, keys::BANNED_WORDS);
      s.commit();
      return words;
    };
    stored_words = co_await db::with_session(engine, read_words);
  } catch (const std::exception& e) {
    log_warning(std::string("Erreur lors de la vérification des mots bannis : ") + e.what());
  }
  auto banned = [&] { return contains_banned_word(stored_words, sub.pseudo, sub.message); };
  co_return co_await run_blocking(banned);
}

// The received file, once its content reads as the media its extension
// names, made durable under its final name before anything names it; a post
// without a file is "none" of type "text". A refused file is left to the
// form, which removes it.
struct StoredMedia {
  std::string filename = "none";
  std::string filetype = "text";
  double duration = 0.0;
};

Task<StoredMedia> store_media(const services::FileManager& files, http::ReceivedFile& received) {
  StoredMedia media;
  auto store = [&files, &received, &media] {
    const std::string extension = files.extension_of(received.client_name());
    const std::string filetype = services::filetype_for_extension(extension);
    media.duration = services::FileManager::read_media_header(received.path(), filetype);
    services::SavedUpload saved = files.commit(received.path(), extension);
    received.keep();
    media.filename = saved.filename;
    media.filetype = saved.filetype;
  };
  co_await run_blocking(store);
  co_return media;
}

// Moderation: settings read on the loop, text scored and picture checked on
// the worker pool. Any failure leaves the post pending.
Task<Verdict> moderate(db::Engine& engine, const services::FileManager& files, const Submission& sub,
                       const StoredMedia& media) {
  const auto& mod = services::moderation_service;
  Verdict v;
  try {
    auto read_input = [&mod](db::DbSession& s) {
      ModerationInput in{mod.get_settings(s), std::nullopt};
      if (in.settings.text_enabled) in.banned_words = settings_store::read(s, keys::BANNED_WORDS);
      s.commit();
      return in;
    };
    ModerationInput input = co_await db::with_session(engine, read_input);
    v.settings = input.settings;
    const ModerationSettings& settings = *v.settings;
    auto score = [&] { return mod.score_text(input.banned_words, sub.pseudo, sub.message, settings); };
    v.text_result = co_await run_blocking(score);
    if (settings.mode == "log" || settings.mode == "auto") v.status = v.text_result->decision;
    if (media.filetype == "image" || media.filetype == "video") {
      const fs::path image_path = files.get_upload_full_path(media.filename);
      v.file_result = co_await mod.moderate_image(image_path, media.filetype, settings);
      v.status = merge_status(v.status, v.file_result->decision);
    }
    if (settings.mode == "off") v.status = "pending";
  } catch (const std::exception& e) {
    log_warning(std::string("[Moderation] Erreur: ") + e.what());
    v.status = "pending";
  }
  co_return v;
}

// How long a post waits for a database that another program holds before
// the guest is told to try again (503 with Retry-After). The server's own
// writers hold the lock for milliseconds, so a lock held for seconds is
// another program's, which may keep it for long: waiting longer would only
// keep the guest's phone and the server's workers waiting with it.
constexpr std::chrono::milliseconds kPostBusyBudget{3000};

// The post, committed to the disk before the answer says it is stored (on a
// worker: the commit waits for the disk; the tries of a busy database are
// spaced on the loop). When it cannot be stored, its file goes too: the
// guest sends both again.
Task<void> commit_post(db::Engine& engine, const services::FileManager& files, db::Post& post) {
  auto store_post = [&post](db::DbSession& durable) {
    post.id = 0;  // a try that failed left nothing
    db::posts::insert(durable, post);
    durable.commit();
  };
  std::exception_ptr failure;
  try {
    co_await db::with_worker_session(engine, db::Durability::synced, store_post, kPostBusyBudget);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const std::string filename = post.filename;
  auto drop_file = [&files, &filename] { files.delete_file(filename); };
  co_await run_blocking(drop_file);
  std::rethrow_exception(failure);
}

// One log row per decision, when the mode keeps a log.
Task<void> log_decisions(db::Engine& engine, const db::Post& post, const Verdict& v) {
  if (!v.settings || (v.settings->mode != "log" && v.settings->mode != "auto")) co_return;
  const auto& mod = services::moderation_service;
  try {
    auto write_log = [&](db::DbSession& s) {
      const std::string& mode = v.settings->mode;
      if (v.text_result)
        mod.log(s, post.id, "text", mode, v.text_result->decision, v.text_result->score, v.text_result->reasons);
      if (v.file_result)
        mod.log(s, post.id, post.filetype, mode, v.file_result->decision, v.file_result->score,
                v.file_result->reasons);
      s.commit();
    };
    co_await db::with_session(engine, write_log);
  } catch (const std::exception& e) {
    log_warning(std::string("[Moderation] Erreur log: ") + e.what());
  }
}

// The database work runs in short units on the loop (each retried while the
// database is busy, db::with_session); everything that grows with the guest's
// text or file runs on the worker pool. Every session is closed before the
// pages are told.
Task<http::Response> upload(UploadContext c, http::Request& req) {
  http::ReceivedForm& form = *req.form_data;
  refuse_unfinished_form(form);
  const Submission sub = read_submission(form);

  if (utf16_length(sub.pseudo) > PSEUDO_MAX_LENGTH) {
    const std::string text = "Pseudo trop long (" + std::to_string(PSEUDO_MAX_LENGTH) + " caractères au plus).";
    co_return answer(400, "error", &text);
  }
  if (co_await refused_for_banned_words(c.engine, sub)) {
    std::string text = "Contenu refusé : mot interdit détecté.";
    co_return answer(400, "error", &text);
  }

  if (form.file_refusal) co_return answer(400, "error", &*form.file_refusal);
  if (form.end == http::ReceivedForm::End::file_too_large) {
    const std::string refusal = c.files.size_refusal();
    co_return answer(400, "error", &refusal);
  }
  StoredMedia media;
  if (form.file) {
    try {
      media = co_await store_media(c.files, *form.file);
    } catch (const services::UploadRefused& e) {
      const std::string refusal = e.what();
      co_return answer(400, "error", &refusal);
    }
  }

  if (is_blank_text(sub.message) && media.filename == "none") co_return answer(400, "empty");

  const Verdict verdict = co_await moderate(c.engine, c.files, sub, media);

  db::Post post;
  post.pseudo = sub.pseudo;
  post.message = sub.message;
  post.filename = media.filename;
  post.filetype = media.filetype;
  post.duration = media.duration;
  post.ip = req.peer_ip.empty() ? "127.0.0.1" : req.peer_ip;
  post.status = verdict.status;
  co_await commit_post(c.engine, c.files, post);
  co_await log_decisions(c.engine, post, verdict);

  c.slideshow.invalidate_posts_cache();
  events::playlist_changed(c.emitter);
  co_return answer(200, "ok");
}

}  // namespace

std::vector<http::Route> upload_routes(const UploadContext& c) {
  return {{"POST", "/upload", [c](http::Request& req) { return upload(c, req); },
           http::BodyRules::received_form(form_rules(c.files))}};
}

}  // namespace ombrix::api
