// The guests' one way in: POST /upload with a nickname, a message and
// optionally one photo or video. Refuses banned words, stores the file,
// moderates, stores the post and tells every page that the playlist changed.
// Answers its own {"status", "message"} objects; the guest never learns the
// moderation outcome.
#pragma once

#include "http/router.hpp"

#include <vector>

namespace ombrix {
struct App;
}

namespace ombrix::api {

std::vector<http::Route> upload_routes(App& app);

}  // namespace ombrix::api
