/*
 * Wires the server together, then starts and stops it. build_app first makes the Socket.IO server,
 * then the services that send through it, then the inbound event table and last the HTTP routes,
 * since each stage uses what earlier ones have put into App. Handlers and routes receive small
 * contexts that refer back to App's members, so App has to outlive them. lifespan_startup puts the
 * stored data in order before it starts the slideshow and the reactions on the event loop, and
 * lifespan_shutdown stops the running services before it closes the database engine.
 */
#include "main/app.hpp"

#include "api/display.hpp"
#include "api/routes.hpp"
#include "core/logging.hpp"
#include "db/models.hpp"
#include "db/schema.hpp"
#include "db/settings_store.hpp"
#include "hub/events.hpp"
#include "hub_handlers/event_table.hpp"
#include "platform/path_text.hpp"
#include "services/moderation_service.hpp"
#include "web/pages.hpp"
#include "web/session.hpp"
#include "web/template_engine.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>

namespace ombrix {

// Defined here and not in the header, which only forward-declares LanAddress, TemplateEngine and
// PageContextCache: destroying a unique_ptr needs the complete type.
App::App() = default;
App::~App() = default;

namespace {

// The database engine and the services around it.
void build_services(App& app) {
  const Settings& settings = app.settings;
  app.engine = std::make_unique<db::Engine>(settings.DATABASE_URL);
  app.idle_checkpoint = std::make_unique<db::IdleCheckpoint>(*app.engine);
  app.lan_address = std::make_unique<api::LanAddress>();
  app.file_manager = std::make_unique<services::FileManager>(settings.upload_folder(), settings.MAX_UPLOAD_BYTES);
  app.slideshow_service = std::make_unique<services::SlideshowService>(
      *app.engine, app.emitter(),
      services::SlideshowService::Options{settings.SETTINGS_CACHE_TTL_SECONDS, settings.POSTS_CACHE_TTL_SECONDS, {},
                                          {}});
  // A package's pages must render, with the settings as they stand, before it is installed.
  services::UpdateService::Options update_options;
  update_options.data_root = app.paths.DATA_ROOT;
  // The callback keeps a reference to App, which build_app has put on the heap, so the address
  // stays the same when the unique_ptr is returned. The rollback ends the read before the pages
  // render, so that no transaction stays open meanwhile.
  update_options.check_templates = [&app](const fs::path& templates) {
    auto session = app.engine->session();
    const auto s = settings_store::read_all(session);
    session.rollback();
    return web::check_page_templates(templates, app.paths, app.settings, s);
  };
  app.update_service = std::make_unique<services::UpdateService>(settings.system_folder(), settings.PROJECT_VERSION,
                                                                 std::move(update_options));
  app.blindtest_service =
      std::make_unique<services::BlindtestService>(*app.engine, app.emitter(), app.connected_clients);
  app.thumbnails = std::make_unique<services::ThumbnailService>(settings.upload_folder(), settings.system_folder(),
                                                                services::ModerationService::picture_budget());
  // The guests' hearts go to the display room and the organiser's connections.
  hub::SocketIoServer* live = app.sio.get();
  // The callback looks up both rooms anew at each call, so connections that come and go are
  // followed. It holds the raw server pointer read just above, which is null unless build_hub has
  // already run.
  app.reactions = std::make_unique<services::ReactionService>(app.emitter(), [live] {
    std::vector<std::string> sids = live->room_members(std::string(events::kDisplayRoom));
    // A connection in both rooms must be listed once: with a and b in the display room and b and c
    // in the organiser's, the result is a, b, c.
    for (auto& sid : live->room_members(std::string(events::kOrganiserRoom)))
      if (std::find(sids.begin(), sids.end(), sid) == sids.end()) sids.push_back(std::move(sid));
    return sids;
  });
}

// The Socket.IO server, before the services that send through it.
void build_hub(App& app) {
  hub::EngineOptions hub_options;
  hub_options.cors_origins = app.settings.BACKEND_CORS_ORIGINS;
  app.sio = std::make_unique<hub::SocketIoServer>(std::move(hub_options));
}

// The hub's inbound events, each group with its context.
void install_hub_handlers(App& app) {
  // Made before the table, since the connections context below dereferences it.
  app.client_list = hub::make_client_list_sender(*app.sio, app.connected_clients);
  hub::install_event_table(
      *app.sio, hub::HandlerContexts{
                    .connections = {*app.engine, *app.sio, app.connected_clients, app.settings,
                                    app.slideshow_service.get(), *app.client_list},
                    .admin_controls = {*app.engine, *app.sio, *app.slideshow_service, *app.file_manager,
                                       *app.blindtest_service},
                    .blindtest = {*app.blindtest_service, *app.engine, app.emitter(), app.connected_clients},
                    .reactions = {*app.engine, app.connected_clients, *app.reactions, app.emitter()},
                });
}

// The folders named by the settings (failures ignored), then the HTTP
// application: static folders, ban check, REST routes and pages, the
// organiser's guard.
void build_http_application(App& app) {
  std::error_code ec;
  fs::create_directories(app.settings.upload_folder(), ec);
  fs::create_directories(app.settings.system_folder(), ec);
  // Unlike the two folders above, this one is not created when absent: without it the build ends
  // here with an exception.
  if (!fs::is_directory(app.paths.STATIC_DIR))
    throw std::runtime_error("Static introuvable : " + platform::path_to_utf8(app.paths.STATIC_DIR));

  std::vector<http::HttpApplication::Mount> mounts = {
      {"/static", std::make_shared<http::StaticFolder>(app.paths.STATIC_DIR)},
      {"/uploads", std::make_shared<http::StaticFolder>(app.settings.upload_folder())},
      {"/system", std::make_shared<http::StaticFolder>(app.settings.system_folder())},
  };

  db::Engine* engine = app.engine.get();
  // Each check opens a session of its own, so that none is shared between requests.
  auto is_banned = [engine](const std::string& device_id) {
    auto session = engine->session();
    return db::banned_macs::contains(session, device_id);
  };

  app.templates = web::make_page_templates(app.paths, app.settings);
  app.builtin_templates = web::make_builtin_templates(app.paths, app.settings);
  app.page_context = std::make_unique<web::PageContextCache>(app.settings);

  const api::ApiContexts api_contexts{
      .settings = {*app.engine},
      .upload = {*app.engine, *app.file_manager, *app.slideshow_service, app.emitter()},
      .moderation = {*app.engine},
      .display = {*app.engine, *app.slideshow_service, app.settings.PROJECT_NAME, *app.lan_address},
      .admin_data = app.admin_data_deps(),
      .archive = app.archive_deps(),
      .updates = {*app.engine, *app.update_service, [pages = app.templates.get()] { pages->clear_cache(); }},
      .blindtest = {*app.blindtest_service, *app.engine, app.emitter()},
      .gallery = {*app.engine, *app.thumbnails, *app.reactions},
  };
  const web::PagesContext pages_context{*app.templates, *app.builtin_templates, *app.engine, *app.page_context,
                                        app.settings};

  http::Router router;
  // The REST routes answer under both prefixes, so an admin route can be reached under
  // /api/v1/admin/ and /api/admin/ alike. The guard list below must therefore name both, and a
  // further prefix here would need its own guard.
  router.mount({"/api/v1", "/api"}, api::api_routes(api_contexts));
  for (auto& route : web::page_routes(pages_context)) router.add(route.method, route.pattern, route.handler, route.body);
  const Settings& app_settings = app.settings;
  auto organiser_only = [&app_settings](const http::Request& req) { web::require_admin(req, app_settings); };
  std::vector<http::HttpApplication::Guard> guards = {{"/api/v1/admin/", organiser_only},
                                                       {"/api/admin/", organiser_only}};
  // A database that stays busy (held by another program) answers 503.
  auto database_busy = [](const std::exception& e) { return db::is_busy_error(e); };
  app.http = std::make_unique<http::HttpApplication>(std::move(mounts), is_banned, std::move(router),
                                                     std::move(guards), database_busy);
}

}  // namespace

std::unique_ptr<App> build_app(Paths paths, IniConfig config, Settings settings) {
  auto app = std::make_unique<App>();
  // The parameters are moved into App before any builder runs, because the builders read the
  // settings and paths from there.
  app->paths = std::move(paths);
  app->config = std::move(config);
  app->settings = std::move(settings);
  build_hub(*app);
  build_services(*app);
  install_hub_handlers(*app);
  build_http_application(*app);
  return app;
}

api::AdminDataDeps App::admin_data_deps() {
  // The callback below keeps this raw pointer; with no hub it reports an empty list of
  // connections.
  hub::SocketIoServer* hub = sio.get();
  return {*engine,
          emitter(),
          *slideshow_service,
          [hub] { return hub ? hub->engine_sids() : std::vector<std::string>{}; },
          settings.system_folder(),
          settings.MAX_LOGO_UPLOAD_BYTES};
}

namespace {

// After a restore the quiz takes up the game the restored settings hold.
class BlindtestReload final : public api::GameStateReload {
 public:
  explicit BlindtestReload(services::BlindtestService& game) : game_(game) {}
  // Reads through the caller's session and not one of its own, so that what this session has
  // written but not yet committed is seen too.
  void reload_game_flags(db::DbSession& session) override { game_.load_state_from_db(session); }
  void broadcast_game_state() override { game_.broadcast_state(); }

 private:
  services::BlindtestService& game_;
};

}  // namespace

api::ArchiveDeps App::archive_deps() {
  // Each call makes a new adapter and passes its ownership on in the result; the quiz service it
  // refers to stays App's.
  auto game = std::make_shared<BlindtestReload>(*blindtest_service);
  return {*engine,
          emitter(),
          *slideshow_service,
          std::move(game),
          settings.upload_folder(),
          settings.system_folder(),
          settings.PROJECT_NAME,
          paths.DATA_ROOT};
}

hub::Emitter& App::emitter() {
  // Static because the returned reference must outlast the call. build_services calls emitter()
  // while wiring, so a hub made after the services would leave them with this null emitter.
  static hub::NullEmitter nothing;
  if (sio) return *sio;
  return nothing;
}

Task<void> App::lifespan_startup(IoContext& loop) {
  try {
    root_logger()->info("🚀 Startup...");
    // Comes first because the steps below read the tables that it creates when they are missing.
    db::init_db(*engine);
    // An interrupted restore is settled first: the folders must match the
    // rows before anything sweeps them.
    api::settle_archive_work(*engine, settings.upload_folder(), settings.system_folder());
    // From here on, statements on this thread wait only briefly for locks.
    engine->set_event_loop_thread(std::this_thread::get_id());
    // The stored state is loaded before start, so the service does not begin on the loop with its
    // initial values.
    blindtest_service->load_state_from_db();
    blindtest_service->start(loop);
    file_manager->remove_stale_temporary_files();
    remove_unnamed_media();
    services::FileManager::remove_stale_temporary_files(settings.system_folder());  // logos being received
    client_list->start(loop);
    thumbnails->sweep();
    slideshow_service->start(loop);
    idle_checkpoint->start(loop);
    reactions->start(loop);
  } catch (const std::exception& e) {
    root_logger()->critical("❌ Erreur Lifespan: {}", e.what());
    // Passed on after logging, so that the caller learns that the start-up failed.
    throw;
  }
  // Nothing is awaited above, so this statement is what makes the function a coroutine.
  co_return;
}

void App::remove_unnamed_media() {
  // The names are read through a callback, so a database that cannot be read throws inside the try
  // below and not before it.
  auto post_files = [this] {
    auto session = engine->session();
    return db::posts::filenames(session);
  };
  try {
    auto removed = file_manager->remove_unnamed_media(post_files);
    if (!removed.empty())
      root_logger()->warn("🧹 {} fichier(s) média sans publication supprimé(s) (envoi interrompu)", removed.size());
  } catch (const std::exception& e) {
    // A failed sweep only leaves surplus files behind, so it is logged and the start-up goes on,
    // whereas an exception that reaches lifespan_startup ends it.
    root_logger()->warn("Fichiers média non vérifiés (base illisible) : {}", e.what());
  }
}

Task<void> App::lifespan_shutdown() {
  try {
    root_logger()->info("🛑 Shutdown...");
    client_list->stop();
    co_await slideshow_service->stop();
    reactions->stop();
    co_await idle_checkpoint->stop();
    blindtest_service->stop();
    // Closed last, once the services that work with the database have been stopped.
    engine->close();
  } catch (const std::exception& e) {
    root_logger()->critical("❌ Erreur Lifespan: {}", e.what());
    throw;
  }
  co_return;
}

}  // namespace ombrix
