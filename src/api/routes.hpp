// The route table of the REST API, mounted under /api/v1 and under /api.
// Each endpoint group is a function of its own context: a small struct of
// exactly what the group uses, built at start-up.
#pragma once

#include "api/admin_data.hpp"
#include "api/archive.hpp"
#include "api/blindtest.hpp"
#include "api/display.hpp"
#include "api/gallery.hpp"
#include "api/moderation.hpp"
#include "api/updates.hpp"
#include "api/upload.hpp"
#include "http/router.hpp"

#include <vector>

namespace ombrix::api {

// GET /admin/settings: every stored setting as read.
struct SettingsContext {
  db::Engine& engine;
};

struct ApiContexts {
  SettingsContext settings;
  UploadContext upload;
  ModerationContext moderation;
  DisplayContext display;
  AdminDataDeps admin_data;
  ArchiveDeps archive;
  UpdateContext updates;
  BlindtestEndpoints blindtest;
  GalleryContext gallery;
};

// Every endpoint of the API, paths relative to the prefix.
std::vector<http::Route> api_routes(const ApiContexts& contexts);

}  // namespace ombrix::api
