// The server's components, built once at start-up: the settings record, the
// database engine, the services, the live hub and the HTTP application with
// its routes; and the lifespan that starts and stops them around serving.
//
// App owns them and is handed to no one: each hub handler group, endpoint
// group and page group gets a small context of exactly what it uses, built
// here (app.cpp).
#pragma once

#include "api/admin_data.hpp"
#include "api/archive.hpp"
#include "core/async.hpp"
#include "core/config.hpp"
#include "db/database.hpp"
#include "db/idle_checkpoint.hpp"
#include "http/application.hpp"
#include "hub/client_registry.hpp"
#include "hub/emitter.hpp"
#include "hub/socketio_server.hpp"
#include "services/blindtest_service.hpp"
#include "services/file_manager.hpp"
#include "services/reactions.hpp"
#include "services/slideshow_service.hpp"
#include "services/thumbnails.hpp"
#include "services/update_service.hpp"

#include <memory>

namespace ombrix::api {
class LanAddress;
}

namespace ombrix::web {
class TemplateEngine;
class PageContextCache;
}

namespace ombrix {

struct App {
  Paths paths;
  IniConfig config;
  Settings settings;
  std::unique_ptr<db::Engine> engine;
  std::unique_ptr<db::IdleCheckpoint> idle_checkpoint;  // ombrix.db current on its own when quiet
  std::unique_ptr<http::HttpApplication> http;
  std::unique_ptr<services::SlideshowService> slideshow_service;
  std::unique_ptr<services::BlindtestService> blindtest_service;
  std::unique_ptr<services::FileManager> file_manager;
  std::unique_ptr<services::UpdateService> update_service;
  std::unique_ptr<services::ThumbnailService> thumbnails;
  std::unique_ptr<services::ReactionService> reactions;
  std::unique_ptr<web::TemplateEngine> templates;
  std::unique_ptr<web::TemplateEngine> builtin_templates;  // the console's fall-back
  std::unique_ptr<web::PageContextCache> page_context;
  // The join address of the display endpoints, detected off the event loop.
  std::unique_ptr<api::LanAddress> lan_address;

  App();
  ~App();

  // The live hub: the Socket.IO server (its event handlers are those of
  // hub_handlers/event_table.cpp) and the registry of live connections.
  std::unique_ptr<hub::SocketIoServer> sio;
  hub::ClientRegistry connected_clients;
  std::unique_ptr<Coalesced> client_list;  // sends the organiser's client list, coalesced
  // What every area sends its events through (events.hpp).
  hub::Emitter& emitter();

  // What the organiser's data and archive endpoints use.
  api::AdminDataDeps admin_data_deps();
  api::ArchiveDeps archive_deps();

  // Start half of the lifespan, on the event loop before the first request:
  // create missing tables, clear the uploads folder of what interrupted
  // uploads left (and the thumbnails of what is gone), restore the
  // blind-test flags, start the slideshow clock and the reactions' timer.
  // An error is logged and ends the start-up.
  Task<void> lifespan_startup(IoContext& loop);
  // Stop half: stop the slideshow clock and the reactions, close the database engine (which
  // copies the write-ahead log into the database file).
  Task<void> lifespan_shutdown();

 private:
  // Start-up, after the stale temporary files: the media files that no post
  // names (an upload interrupted between its file and its post) are removed.
  void remove_unnamed_media();
};

// Builds every component, then the HTTP application. Throws when one cannot be
// built; the caller reports it as a fatal error.
std::unique_ptr<App> build_app(Paths paths, IniConfig config, Settings settings);

}  // namespace ombrix
