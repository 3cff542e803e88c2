// What the guests' gallery and the pages that show many posts at once fetch:
//   GET /gallery                       the approved posts, newest first, with
//                                      their public members only (public)
//   GET /thumbnails/{width}/{filename} a small JPEG copy of a guest medium
//                                      (public, as the media themselves)
//   GET /admin/reactions               the hearts counted for each post
//                                      (the organiser)
// Bounds: at most MAX_PAGE posts an answer; the thumbnails' own bounds are
// the service's (services/thumbnails.hpp).
#pragma once

#include "http/router.hpp"

#include <cstdint>
#include <vector>

namespace ombrix::db {
class Engine;
}
namespace ombrix::services {
class ThumbnailService;
class ReactionService;
}

namespace ombrix::api {

struct GalleryContext {
  db::Engine& engine;
  services::ThumbnailService& thumbnails;
  const services::ReactionService& reactions;
};

inline constexpr std::int64_t GALLERY_PAGE = 48;  // posts an answer holds unless asked otherwise
inline constexpr std::int64_t GALLERY_MAX_PAGE = 100;

std::vector<http::Route> gallery_routes(const GalleryContext& c);

}  // namespace ombrix::api
