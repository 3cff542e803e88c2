#include "api/gallery.hpp"

#include "api/json_body.hpp"
#include "db/database.hpp"
#include "db/models.hpp"
#include "http/static_files.hpp"
#include "services/reactions.hpp"
#include "services/thumbnails.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <map>

namespace ombrix::api {

using Json = nlohmann::ordered_json;

namespace {

// A post as a guest may see it: never its status, address or device.
Json public_post(const db::Post& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["pseudo"] = p.pseudo;
  j["message"] = p.message ? Json(*p.message) : Json(nullptr);
  j["filename"] = p.filename;
  j["filetype"] = p.filetype;
  j["timestamp"] = p.timestamp;
  return j;
}

// A copy stays a day in the browser, then is checked again with its validators.
constexpr const char* kCachePolicy = "public, max-age=86400";

}  // namespace

std::vector<http::Route> gallery_routes(const GalleryContext& c) {
  return {
      {"GET", "/gallery",
       [c](http::Request& req) -> Task<http::Response> {
         const std::int64_t limit = query_integer(req, "limit", GALLERY_PAGE, 1, GALLERY_MAX_PAGE);
         const std::int64_t before =
             query_integer(req, "before", std::numeric_limits<std::int64_t>::max(), 1,
                           std::numeric_limits<std::int64_t>::max());
         auto session = c.engine.session();
         // Only the guests' posts the playlist shows, approved or forced on
         // screen: never the organiser's messages.
         auto posts = db::posts::select(session,
                                        "WHERE status IN ('approved', 'active') AND (mac IS NULL OR mac NOT IN (?, ?))"
                                        " AND id < ? ORDER BY id DESC LIMIT ?",
                                        {std::string(db::organiser::PASSING_MAC),
                                         std::string(db::organiser::KEPT_MAC), before, limit + 1});
         const bool more = static_cast<std::int64_t>(posts.size()) > limit;
         if (more) posts.pop_back();
         Json body = Json::object();
         body["posts"] = Json::array();
         for (const auto& p : posts) body["posts"].push_back(public_post(p));
         body["more"] = more;
         co_return http::Response::json(body);
       }},
      {"GET", "/thumbnails/{width}/{filename}",
       [c](http::Request& req) -> Task<http::Response> {
         const std::int64_t width = path_integer(req, "width");
         if (width > 10000 || !services::ThumbnailService::offered_width(static_cast<int>(width)))
           throw http::ValidationError::invalid("path", "width", "Largeur proposée : 240, 480, 960 ou 2560", "enum");
         using Kind = services::ThumbnailService::Result::Kind;
         auto result = co_await c.thumbnails.get(req.path_params["filename"], static_cast<int>(width));
         switch (result.kind) {
           case Kind::missing: co_return http::Response::detail(404, "Fichier introuvable");
           case Kind::busy: {
             http::Response r = http::Response::detail(503, "Vignettes en préparation, réessayez dans un instant");
             r.set_header("Retry-After", "1");
             co_return r;
           }
           case Kind::unstored: {
             http::Response r = http::Response::text(std::move(result.jpeg), 200, "image/jpeg");
             r.set_header("Cache-Control", "no-store");
             co_return r;
           }
           case Kind::original:  // as /uploads/ gives it
             co_return http::StaticFolder(c.thumbnails.uploads()).serve(req, result.name);
           case Kind::stored: break;
         }
         // A folder of its own for each answer: the cache folder may have been
         // deleted and made again since the last one.
         http::Response r = http::StaticFolder(c.thumbnails.folder()).serve(req, result.name);
         if (r.status == 200 || r.status == 304) r.set_header("Cache-Control", kCachePolicy);
         co_return r;
       }},
      {"GET", "/admin/reactions",
       [c](http::Request&) -> Task<http::Response> {
         // Counts of posts that still stand (an id taken again by a later post starts afresh).
         std::map<std::int64_t, double> standing;
         {
           auto session = c.engine.session();
           auto st = session.prepare("SELECT id, timestamp FROM posts");
           while (st.executeStep()) standing[st.getColumn(0).getInt64()] = st.getColumn(1).getDouble();
         }
         Json list = Json::array();
         for (const auto& t : c.reactions.totals()) {
           auto it = standing.find(t.post_id);
           if (it == standing.end() || it->second != t.post_timestamp) continue;
           Json entry = Json::object();
           entry["post_id"] = t.post_id;
           entry["total"] = t.count;
           list.push_back(std::move(entry));
         }
         Json body = Json::object();
         body["reactions"] = std::move(list);
         co_return http::Response::json(body);
       }},
  };
}

}  // namespace ombrix::api
