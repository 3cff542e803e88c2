// The organiser's data endpoints (paths under /admin, guarded by the HTTP
// application): the posts with their latest moderation verdicts, the
// settings, the console's start-up record, the banned devices and words, the
// two logos and the brand title.
#pragma once

#include "db/database.hpp"
#include "http/router.hpp"
#include "hub/emitter.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace ombrix::services {
class SlideshowService;
}

namespace ombrix::api {

struct AdminDataDeps {
  db::Engine& engine;
  hub::Emitter& emitter;
  services::SlideshowService& slideshow;   // current_item_id
  std::function<std::vector<std::string>()> connection_ids;  // open hub connections: their Engine.IO session ids
  std::filesystem::path system_folder;     // the logos
  std::int64_t max_logo_bytes;
};

std::vector<http::Route> admin_data_routes(AdminDataDeps deps);

}  // namespace ombrix::api
