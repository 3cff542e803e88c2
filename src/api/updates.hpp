// The organiser's web-interface updates: status, the remote manifest's
// address, check, apply, upload of a package and rollback. Paths under
// /admin: the organiser's guard answers 401 to everyone else first.
#pragma once

#include "http/router.hpp"

#include <functional>
#include <vector>

namespace ombrix::db {
class Engine;
}
namespace ombrix::services {
class UpdateService;
}

namespace ombrix::api {

struct UpdateContext {
  db::Engine& engine;
  services::UpdateService& updates;
  // Told after an install or a rollback changed the installed interface.
  std::function<void()> ui_changed;
};

std::vector<http::Route> update_routes(const UpdateContext& c);

}  // namespace ombrix::api
