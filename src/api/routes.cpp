#include "api/routes.hpp"

#include "main/app.hpp"
#include "api/admin_data.hpp"
#include "api/archive.hpp"
#include "api/display.hpp"
#include "api/moderation.hpp"
#include "api/upload.hpp"

namespace ombrix::api {

std::vector<http::Route> api_routes(App& app) {
  // Paths under /admin/ answer only the organiser: the HTTP application's
  // guard of those prefixes refuses everyone else with 401 first.
  std::vector<http::Route> routes;
  for (auto& r : upload_routes(app)) routes.push_back(std::move(r));
  for (auto& r : moderation_routes(app)) routes.push_back(std::move(r));
  for (auto& r : display_routes(app)) routes.push_back(std::move(r));
  for (auto& r : admin_data_routes(app.admin_data_deps())) routes.push_back(std::move(r));
  for (auto& r : archive_routes(app.archive_deps())) routes.push_back(std::move(r));
  return routes;
}

}  // namespace ombrix::api
