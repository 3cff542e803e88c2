#include "api/upload.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "db/settings_store.hpp"
#include "db/unit_of_work.hpp"
#include "http/multipart.hpp"
#include "hub/events.hpp"
#include "services/banned_words.hpp"
#include "services/slideshow_service.hpp"
#include "services/file_manager.hpp"
#include "services/moderation_service.hpp"
#include "services/text_normalizer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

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

// What the form carried once read: text fields, and the file as stored under
// a temporary name (or the refusal the file manager gave).
struct Form {
  std::optional<std::string> pseudo;
  std::optional<std::string> message;
  std::unique_ptr<services::FileManager::Upload> file;
  std::optional<std::string> file_refusal;
  bool refused_for_size = false;
};

// Reads the body as it arrives. A file over the limit stops the reading at
// once: the rest of the body is never read.
Task<Form> read_form(UploadContext c, http::Request& req) {
  Form form;
  const std::string content_type = req.header("content-type").value_or("");
  auto boundary = http::multipart_boundary(content_type);
  auto field_target = [&](const std::string& name) -> std::optional<std::string>* {
    if (name == "pseudo") return &form.pseudo;
    if (name == "message") return &form.message;
    return nullptr;
  };

  if (!boundary) {
    // A plain form (or no form at all) carries text fields only.
    std::string body;
    char buf[65536];
    while (req.body_stream) {
      std::size_t n = co_await req.body_stream->read(buf, sizeof buf);
      if (n == 0) break;
      body.append(buf, n);
      if (body.size() > 2 * kFieldLimit) throw http::HttpError(413, "Formulaire trop volumineux");
    }
    if (req.content_type() == "application/x-www-form-urlencoded") {
      for (auto& [k, v] : http::parse_urlencoded(body))
        if (auto* t = field_target(k); t && !*t) *t = v;
    }
    co_return form;
  }

  std::optional<std::string>* text = nullptr;
  bool in_file = false;
  bool file_seen = false;
  http::MultipartParser parser(
      *boundary,
      {[&](const http::MultipartPart& part) {
         text = nullptr;
         in_file = false;
         if (part.name == "file" && part.filename) {
           // The first file part counts; one without a client file name is no file.
           if (file_seen || part.filename->empty()) return;
           file_seen = true;
           try {
             form.file = c.files.begin_upload(*part.filename);
             in_file = true;
           } catch (const services::UploadRefused& e) {
             form.file_refusal = e.what();
           }
         } else if (auto* t = field_target(part.name); t && !*t) {
           *t = std::string();
           text = t;
         }
       },
       [&](std::string_view data) {
         if (in_file) {
           try {
             form.file->write(data);
           } catch (const services::UploadRefused& e) {
             form.file.reset();
             form.file_refusal = e.what();
             form.refused_for_size = true;
             in_file = false;
           }
         } else if (text) {
           if ((*text)->size() + data.size() > kFieldLimit) throw http::HttpError(413, "Champ trop long (max 1 MB)");
           (*text)->append(data);
         }
       },
       [&] {
         text = nullptr;
         in_file = false;
       }});

  // Parsed and written on the connection's thread as the body arrives.
  if (req.body_stream) {
    std::function<bool(std::string_view)> sink = [&](std::string_view piece) {
      try {
        parser.feed(piece);
      } catch (const http::MultipartError& e) {
        throw http::HttpError(400, std::string("Formulaire invalide : ") + e.what());
      }
      return !form.refused_for_size;
    };
    co_await req.body_stream->consume(std::move(sink));
  }
  if (form.refused_for_size) co_return form;
  try {
    parser.finish();
  } catch (const http::MultipartError& e) {
    throw http::HttpError(400, std::string("Formulaire invalide : ") + e.what());
  }
  co_return form;
}

// Step 1: a banned word anywhere in the lower-cased nickname and message,
// given the stored list (work that grows with the text: run on a worker).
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

// The database work runs in short units on the loop (each retried while the
// database is busy, db::with_session); everything that grows with the guest's
// text or file runs on the worker pool.
Task<http::Response> upload(UploadContext c, http::Request& req) {
  Form form = co_await read_form(c, req);
  const std::string pseudo = form.pseudo && !form.pseudo->empty() ? *form.pseudo : "Anonyme";
  const std::string message = form.message.value_or("");
  db::Engine& engine = c.engine;
  const auto& mod = services::moderation_service;

  // 1. Banned words: nothing is kept of a refused post.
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
  auto banned = [&] { return contains_banned_word(stored_words, pseudo, message); };
  if (co_await run_blocking(banned)) {
    std::string text = "Contenu refusé : mot interdit détecté.";
    co_return answer(400, "error", &text);
  }

  // 2. The file.
  std::string filename = "none", filetype = "text";
  double duration = 0.0;
  if (form.file_refusal) co_return answer(400, "error", &*form.file_refusal);
  if (form.file) {
    services::SavedUpload saved = c.files.commit(*form.file);
    form.file.reset();
    filename = saved.filename;
    filetype = saved.filetype;
    if (filetype == "video") {
      // Named, not temporaries: GCC 12 mishandles owning temporaries inside co_await.
      const fs::path path = c.files.get_upload_full_path(filename);
      auto probe = [&path] { return services::FileManager::get_video_duration(path); };
      duration = co_await run_blocking(probe);
    }
  }

  // 3. Nothing to show.
  if (is_blank_text(message) && filename == "none") co_return answer(400, "empty");

  // 4. Moderation: settings read on the loop, scoring on the worker pool.
  std::string status = "pending";
  std::optional<ModerationSettings> settings;
  std::optional<ModerationResult> text_result, file_result;
  try {
    auto read_input = [&mod](db::DbSession& s) {
      ModerationInput in{mod.get_settings(s), std::nullopt};
      if (in.settings.text_enabled) in.banned_words = settings_store::read(s, keys::BANNED_WORDS);
      s.commit();
      return in;
    };
    ModerationInput input = co_await db::with_session(engine, read_input);
    settings = input.settings;
    auto score = [&] { return mod.score_text(input.banned_words, pseudo, message, *settings); };
    text_result = co_await run_blocking(score);
    if (settings->mode == "log" || settings->mode == "auto") status = text_result->decision;
    if (filename != "none" && (filetype == "image" || filetype == "video")) {
      const fs::path image_path = c.files.get_upload_full_path(filename);
      file_result = co_await mod.moderate_image(image_path, filetype, *settings);
      status = merge_status(status, file_result->decision);
    }
    if (settings->mode == "off") status = "pending";
  } catch (const std::exception& e) {
    log_warning(std::string("[Moderation] Erreur: ") + e.what());
    status = "pending";
  }

  // 5. The post.
  db::Post post;
  post.pseudo = pseudo;
  post.message = message;
  post.filename = filename;
  post.filetype = filetype;
  post.duration = duration;
  post.ip = req.peer_ip.empty() ? "127.0.0.1" : req.peer_ip;
  post.status = status;
  auto store_post = [&post](db::DbSession& s) {
    db::Post row = post;
    db::posts::insert(s, row);
    s.commit();
    post.id = row.id;
  };
  co_await db::with_session(engine, store_post);

  // 6. One log row per decision, when the mode keeps a log.
  if (settings && (settings->mode == "log" || settings->mode == "auto")) {
    try {
      auto write_log = [&](db::DbSession& s) {
        if (text_result)
          mod.log(s, post.id, "text", settings->mode, text_result->decision, text_result->score,
                  text_result->reasons);
        if (file_result)
          mod.log(s, post.id, filetype, settings->mode, file_result->decision, file_result->score,
                  file_result->reasons);
        s.commit();
      };
      co_await db::with_session(engine, write_log);
    } catch (const std::exception& e) {
      log_warning(std::string("[Moderation] Erreur log: ") + e.what());
    }
  }

  // 7-9 (every session is closed by now).
  c.slideshow.invalidate_posts_cache();
  events::playlist_changed(c.emitter);
  co_return answer(200, "ok");
}

}  // namespace

std::vector<http::Route> upload_routes(const UploadContext& c) {
  return {{"POST", "/upload", [c](http::Request& req) { return upload(c, req); }, http::BodyMode::streamed}};
}

}  // namespace ombrix::api
