// The event archive over HTTP (paths under /admin, guarded by the HTTP
// application): the export download, the restore of an uploaded archive and
// the playlist reset, which hands over the archive before it empties the
// post table and the upload folder.
#pragma once

#include "db/database.hpp"
#include "http/router.hpp"
#include "hub/emitter.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ombrix::services {
class SlideshowService;
}

namespace ombrix::api {

// What a restore asks of the blind test once the new rows are committed:
// reload its game flags (active, paused, current buzzer) from the settings
// table, and broadcast its state record. The default does nothing.
class GameStateReload {
 public:
  virtual ~GameStateReload() = default;
  virtual void reload_game_flags(db::DbSession&) {}
  virtual void broadcast_game_state() {}
};

struct ArchiveDeps {
  db::Engine& engine;
  hub::Emitter& emitter;
  services::SlideshowService& slideshow;
  std::shared_ptr<GameStateReload> game;
  std::filesystem::path upload_folder;
  std::filesystem::path system_folder;
  std::string project_name;  // backup_meta.json
  std::filesystem::path data_root;  // failures name folders from it
};

std::vector<http::Route> archive_routes(ArchiveDeps deps);

// At start-up, before anything sweeps the two folders: a restore that was
// interrupted is completed (it had committed) or dropped, and what a reset
// kept for its download is removed.
void settle_archive_work(db::Engine& engine, const std::filesystem::path& upload_folder,
                         const std::filesystem::path& system_folder);

// The largest archive a restore accepts.
inline constexpr std::uint64_t MAX_RESTORE_BYTES = 64ull << 30;

}  // namespace ombrix::api
