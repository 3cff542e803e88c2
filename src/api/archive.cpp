#include "api/archive.hpp"

#include "api/form_file.hpp"
#include "core/logging.hpp"
#include "core/random.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "db/settings_store.hpp"
#include "db/unit_of_work.hpp"
#include "http/application.hpp"
#include "hub/events.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "services/backup_archive.hpp"
#include "services/backup_restore.hpp"
#include "services/photo_album.hpp"
#include "services/shown_path.hpp"
#include "services/slideshow_service.hpp"

#include <chrono>
#include <set>

namespace ombrix::api {

namespace fs = std::filesystem;
namespace backup = services::backup;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

namespace {

// The archive stream as a response body.
class ArchiveBody final : public http::BodySource {
 public:
  explicit ArchiveBody(std::unique_ptr<backup::ArchiveStream> stream) : stream_(std::move(stream)) {}
  Task<std::string> next() override { return stream_->next(); }
  std::optional<std::uint64_t> length() const override { return stream_->length(); }

 private:
  // Owned here because the archive is read after the handler has returned its response.
  std::unique_ptr<backup::ArchiveStream> stream_;
};

// No length is set here: the archive is produced while it is being sent.
http::Response download(std::unique_ptr<backup::ArchiveStream> stream, const std::string& filename) {
  http::Response r;
  r.set_header("Content-Type", "application/zip");
  r.set_header("Content-Disposition", http::attachment_disposition(filename));
  r.source = std::make_shared<ArchiveBody>(std::move(stream));
  return r;
}

struct Shared {
  ArchiveDeps deps;
  // A plain bool is enough because the work handed to the workers does not touch it.
  bool restoring = false;  // one restore or reset at a time (event loop only)

  backup::Folders folders() const { return {deps.upload_folder, deps.system_folder}; }
  backup::RestoreFolders restore_folders() const { return {deps.upload_folder, deps.system_folder}; }
};

// Holds the one restore-or-reset turn for a request; a second one meanwhile
// is refused.
struct Exclusive {
  bool& busy;
  explicit Exclusive(bool& flag) : busy(flag) {
    // A constructor that throws leaves no object to destroy, so the refused request does not run
    // the destructor and cannot clear the flag of the one in progress.
    if (busy) throw http::HttpError(409, "Une restauration est en cours");
    busy = true;
  }
  // Runs on a normal return and on an exception alike, so a failed restore does not block the next
  // one.
  ~Exclusive() { busy = false; }
  // A copy would clear the flag when it died, while the original still held the turn.
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
};

// Where an earlier version's reset kept the files it took from the upload
// folder while its archive was sent; cleared at start.
fs::path reset_holding(const fs::path& upload) { return upload / ".reset"; }

Task<http::Response> export_backup(Shared& s) {
  const auto when = Clock::now();
  backup::Tables tables;
  std::string slug;
  {
    // The block closes the session before the co_await, so it is not held open while the worker
    // runs.
    auto session = s.deps.engine.session();
    tables = backup::read_tables(session, db::posts::select(session));
    slug = backup::_get_project_filename_slug(session);
  }
  const auto folders = s.folders();
  const std::string& project = s.deps.project_name;
  // The captured references point into this coroutine's frame, which outlasts the awaited work.
  // `when` also goes into the stream and the file name, so the three agree.
  auto plan = [&tables, &project, &folders, when] { return backup::_create_backup_zip(tables, project, folders, when); };
  auto members = co_await run_blocking(plan);
  co_return download(std::make_unique<backup::ArchiveStream>(std::move(members), when),
                     backup::download_name("backup_", slug, when));
}

// The evening's photos and texts for the couple, under readable names.
Task<http::Response> export_photos(Shared& s) {
  const auto when = Clock::now();
  std::vector<db::Post> posts;
  std::string slug, title;
  {
    auto session = s.deps.engine.session();
    posts = db::posts::select(session);
    slug = backup::_get_project_filename_slug(session);
    title = settings_store::read(session, keys::CLIENT_TITLE).value_or("");
  }
  if (title.empty()) title = s.deps.project_name;
  const fs::path upload = s.deps.upload_folder;
  auto plan = [&posts, &upload, &title] { return services::album::album_members(posts, upload, title); };
  auto members = co_await run_blocking(plan);
  co_return download(std::make_unique<backup::ArchiveStream>(std::move(members), when),
                     backup::download_name("Photos_", slug, when));
}

// Removes the regular files directly in the upload folder that no post
// still names (uploads under way have hidden names and stay). A file that
// cannot be removed is logged and left.
void remove_unnamed_uploads(const fs::path& upload, const std::set<std::string>& still_named) {
  std::error_code ec;
  for (fs::directory_iterator it(upload, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (name.front() == '.' || still_named.count(name) || !platform::is_regular_file_itself(it->path())) continue;
    std::error_code rm;
    if (!platform::remove_path(it->path(), rm) && rm)
      log_warning("Erreur suppression fichier " + platform::path_to_utf8(it->path()) + ": " + rm.message());
  }
}

// The reset itself, once its archive has gone out whole: the posts the
// archive holds are deleted (one that came during the download stays), then
// the files no post names any longer.
Task<void> empty_the_event(std::shared_ptr<Shared> s, std::vector<std::int64_t> archived) {
  auto unit = [&archived](db::DbSession& session) {
    for (const std::int64_t id : archived) db::posts::remove(session, id);
    session.commit();
    std::set<std::string> named;
    for (const auto& post : db::posts::select(session)) named.insert(post.filename);
    return named;
  };
  const std::set<std::string> named = co_await db::with_session(s->deps.engine, unit);
  const fs::path upload = s->deps.upload_folder;
  auto remove_files = [&upload, &named] { remove_unnamed_uploads(upload, named); };
  co_await run_blocking(remove_files);
  s->deps.slideshow.state.current_index = 0;
  s->deps.slideshow.state.manual_action.reset();
  events::admin_refresh_data(s->deps.emitter);
  log_info("Playlist vidée : l'archive de réinitialisation a été envoyée en entier");
}

// The reset's archive as a response body: once it is sent, whole, the
// event is emptied on the event loop; a download cut short changes nothing.
// The reset's turn is held until then.
class ResetBody final : public http::BodySource {
 public:
  ResetBody(std::unique_ptr<backup::ArchiveStream> stream, std::shared_ptr<Shared> shared,
            std::vector<std::int64_t> archived, SpawnBack to_loop)
      : stream_(std::move(stream)), length_(stream_->length()), shared_(std::move(shared)),
        archived_(std::move(archived)), to_loop_(std::move(to_loop)) {}
  ~ResetBody() override { sent(false); }
  Task<std::string> next() override { return stream_->next(); }
  // Kept apart: the stream goes as soon as the sending is over.
  std::optional<std::uint64_t> length() const override { return length_; }

  void sent(bool whole) override {
    if (done_) return;
    done_ = true;
    // Its files closed first: Windows removes no file that is still open.
    stream_.reset();
    to_loop_([shared = shared_, archived = std::move(archived_), whole]() -> Task<void> {
      struct Release {
        Shared& s;
        ~Release() { s.restoring = false; }
      } release{*shared};
      if (whole) {
        co_await empty_the_event(shared, archived);
      } else {
        log_warning("Réinitialisation annulée : le téléchargement de l'archive a été interrompu, l'événement est intact");
      }
    });
  }

 private:
  std::unique_ptr<backup::ArchiveStream> stream_;
  std::uint64_t length_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::int64_t> archived_;
  SpawnBack to_loop_;
  bool done_ = false;
};

// The reset hands over the whole event's archive first; only once it has
// been sent whole are the posts and their files removed (a cut download
// leaves the event as it was). No restore or other reset meanwhile.
Task<http::Response> reset_playlist(std::shared_ptr<Shared> s) {
  if (s->restoring) throw http::HttpError(409, "Une restauration est en cours");
  s->restoring = true;
  struct Unless {
    Shared& s;
    bool handed_over = false;
    ~Unless() {
      if (!handed_over) s.restoring = false;
    }
  } unless{*s};

  const auto when = Clock::now();
  backup::Tables tables;
  std::string slug;
  {
    auto session = s->deps.engine.session();
    tables = backup::read_tables(session, db::posts::select(session));
    slug = backup::_get_project_filename_slug(session);
  }
  std::vector<std::int64_t> archived;
  for (const auto& post : tables.posts) archived.push_back(post.id);
  const auto folders = s->folders();
  const std::string& project = s->deps.project_name;
  auto plan = [&tables, &project, &folders, when] { return backup::_create_backup_zip(tables, project, folders, when); };
  auto members = co_await run_blocking(plan);
  SpawnBack to_loop = co_await spawn_back_here();

  http::Response r;
  r.set_header("Content-Type", "application/zip");
  r.set_header("Content-Disposition",
               http::attachment_disposition(backup::download_name("RESET_backup_", slug, Clock::now())));
  r.source = std::make_shared<ResetBody>(std::make_unique<backup::ArchiveStream>(std::move(members), when), s,
                                         std::move(archived), std::move(to_loop));
  unless.handed_over = true;
  co_return r;
}

// The archive's form: one file part "file" named *.zip, received into the
// upload folder (the restore's work folder is prepared only once it is in).
http::FormRules restore_form(const fs::path& upload_folder) {
  auto zip_name = [](const std::string& name) -> std::optional<std::string> {
    // The length is tested first because size() - 4 would wrap around on a shorter name. The
    // comparison is case-sensitive: "event.zip" passes and "event.ZIP" is refused.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) return std::string("Fichier ZIP requis");
    return std::nullopt;
  };
  return file_form("file", MAX_RESTORE_BYTES, upload_folder, std::move(zip_name));
}

// A failure's text; a file-system failure names its folders from the data
// root.
std::string failure_text(const std::exception& e, const fs::path& data_root) {
  if (auto* file_error = dynamic_cast<const fs::filesystem_error*>(&e))
    return services::file_error_text(*file_error, data_root);
  return e.what();
}

// Being noreturn, it can end a coroutine's path that has no co_return of its own.
[[noreturn]] void restore_failed(const std::string& what) {
  log_error("Erreur restore: " + what);
  throw http::HttpError(500, "Erreur lors de la restauration: " + what);
}

// The archive received into `archive` and every member staged: nothing of
// the event changes until then. A refusal or a failure drops the staging.
Task<backup::StagedRestore> receive_and_stage(http::Request& req, const backup::RestoreFolders& folders,
                                              const fs::path& archive, const fs::path& data_root) {
  std::optional<backup::StagedRestore> staged;
  std::exception_ptr failure;
  try {
    http::ReceivedFile* received = form_file(req, "file");
    if (!received)
      throw http::HttpError(413, "Fichier trop volumineux (max " + std::to_string(MAX_RESTORE_BYTES >> 20) + " MB)");
    // Received in the upload folder; moved into the work folder, which goes
    // as a whole when the restore fails.
    auto stage = [&archive, &folders, received] {
      platform::rename_path(received->path(), archive);
      received->keep();
      return backup::stage_restore(archive, folders);
    };
    staged = co_await run_blocking(stage);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return std::move(*staged);
  auto discard = [&folders] { backup::discard_staging(folders); };
  co_await run_blocking(discard);
  try {
    std::rethrow_exception(failure);
  } catch (const backup::RestoreRefused& e) {
    throw http::HttpError(e.status, e.what());
  } catch (const http::HttpError&) {
    throw;
  } catch (const http::ValidationError&) {
    throw;
  } catch (const std::exception& e) {
    if (http::is_disk_full(e)) throw;  // the organiser's words for it, with the space needed
    restore_failed(failure_text(e, data_root));
  }
}

// The rows, in one transaction, on the disk before anything else changes
// (on a worker: the commit waits for the disk); a failure drops the staging.
Task<void> commit_rows(db::Engine& engine, const backup::RestoreFolders& folders, const backup::StagedRestore& staged,
                       const fs::path& data_root) {
  std::string commit_error;
  std::optional<backup::RestoreRefused> refused;
  try {
    auto commit = [&engine, &staged] {
      auto session = engine.session(db::Durability::synced);
      backup::apply_rows(session, staged);
      session.commit();
    };
    co_await run_blocking(commit);
  } catch (const backup::RestoreRefused& e) {
    refused = e;
  } catch (const std::exception& e) {
    commit_error = failure_text(e, data_root);
  }
  if (commit_error.empty() && !refused) co_return;
  auto discard = [&folders] { backup::discard_staging(folders); };
  co_await run_blocking(discard);
  if (refused) throw http::HttpError(refused->status, refused->what());
  restore_failed(commit_error);
}

// Once committed: the staged files take their places, then the screen and
// the quiz follow.
Task<void> put_in_place(Shared& s, const backup::RestoreFolders& folders, const backup::StagedRestore& staged) {
  std::string after_error;
  try {
    auto swap = [&folders] { backup::swap_in(folders); };
    co_await run_blocking(swap);
    backup::forget_journal(s.deps.engine);
    s.deps.slideshow.state.current_index = 0;
    s.deps.slideshow.state.manual_action.reset();
    auto session = s.deps.engine.session();
    s.deps.game->reload_game_flags(session);
    s.deps.slideshow._process_tick(session, true);
    session.commit();
    if (staged.full) s.deps.game->broadcast_game_state();
  } catch (const std::exception& e) {
    after_error = failure_text(e, s.deps.data_root);
  }
  if (!after_error.empty()) restore_failed(after_error);
}

Task<http::Response> restore_backup(Shared& s, http::Request& req) {
  Exclusive exclusive(s.restoring);

  const auto folders = s.restore_folders();
  db::Engine& engine = s.deps.engine;
  auto prepare = [&engine, &folders] {
    backup::recover_interrupted_restore(engine, folders);
    return backup::prepare_restore(folders);
  };
  const fs::path archive = co_await run_blocking(prepare);
  const backup::StagedRestore staged = co_await receive_and_stage(req, folders, archive, s.deps.data_root);
  co_await commit_rows(engine, folders, staged, s.deps.data_root);
  co_await put_in_place(s, folders, staged);

  events::admin_refresh_data(s.deps.emitter);
  events::playlist_changed(s.deps.emitter);
  if (staged.full) events::settings_changed(s.deps.emitter);
  Json body;
  body["status"] = "ok";
  body["message"] = std::to_string(staged.posts.size()) + " publications restaurées";
  co_return http::Response::json(body);
}

}  // namespace

std::vector<http::Route> archive_routes(ArchiveDeps deps) {
  auto s = std::make_shared<Shared>(Shared{std::move(deps)});
  return {
      {"GET", "/admin/export/backup", [s](http::Request&) { return export_backup(*s); }},
      {"POST", "/admin/export/restore", [s](http::Request& req) { return restore_backup(*s, req); },
       http::BodyRules::received_form(restore_form(s->deps.upload_folder))},
      {"POST", "/admin/export/reset", [s](http::Request&) { return reset_playlist(s); }},
      {"GET", "/admin/export/photos", [s](http::Request&) { return export_photos(*s); }},
  };
}

void settle_archive_work(db::Engine& engine, const fs::path& upload_folder, const fs::path& system_folder) {
  try {
    backup::recover_interrupted_restore(engine, {upload_folder, system_folder});
  } catch (const std::exception& e) {
    log_error(std::string("Erreur restore: ") + e.what());
  }
  std::error_code ec;
  platform::remove_tree(reset_holding(upload_folder), ec);
}

}  // namespace ombrix::api
