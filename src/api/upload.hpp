// The guests' one way in: POST /upload with a nickname, a message and
// optionally one photo or video. Refuses banned words, stores the file,
// moderates, stores the post and tells every page that the playlist changed.
// Answers its own {"status", "message"} objects; the guest never learns the
// moderation outcome.
#pragma once

#include "http/router.hpp"

#include <vector>

namespace ombrix::db {
class Engine;
}
namespace ombrix::hub {
class Emitter;
}
namespace ombrix::services {
class FileManager;
class SlideshowService;
}  // namespace ombrix::services

namespace ombrix::api {

// A nickname's longest length, counted as the guest page's field counts it
// (its maxlength): beyond it the big screen and the console cut it.
constexpr std::size_t PSEUDO_MAX_LENGTH = 60;

struct UploadContext {
  db::Engine& engine;
  const services::FileManager& files;
  services::SlideshowService& slideshow;  // its posts cache, dropped after a post
  hub::Emitter& emitter;
};

std::vector<http::Route> upload_routes(const UploadContext& c);

}  // namespace ombrix::api
