// The organiser's view of automatic moderation: the settings as read, their
// update, and the latest decisions of the log. Paths under /admin: the
// organiser's guard answers 401 to everyone else first.
#pragma once

#include "http/router.hpp"

#include <vector>

namespace ombrix {
struct App;
}

namespace ombrix::api {

std::vector<http::Route> moderation_routes(App& app);

}  // namespace ombrix::api
