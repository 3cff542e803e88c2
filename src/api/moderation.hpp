// The organiser's view of automatic moderation: the settings as read, their
// update, and the latest decisions of the log. Paths under /admin: the
// organiser's guard answers 401 to everyone else first.
#pragma once

#include "http/router.hpp"

#include <vector>

namespace ombrix::db {
class Engine;
}

namespace ombrix::api {

struct ModerationContext {
  db::Engine& engine;
};

std::vector<http::Route> moderation_routes(const ModerationContext& c);

}  // namespace ombrix::api
