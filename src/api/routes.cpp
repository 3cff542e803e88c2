#include "api/routes.hpp"

#include "main/app.hpp"
#include "api/display.hpp"
#include "api/moderation.hpp"
#include "api/upload.hpp"
#include "db/settings_store.hpp"

#include <nlohmann/json.hpp>

namespace ombrix::api {

std::vector<http::Route> api_routes(App& app) {
  // Paths under /admin/ answer only the organiser: the HTTP application's
  // guard of those prefixes refuses everyone else with 401 first.
  std::vector<http::Route> routes = {
      {"GET", "/admin/settings",
       [&app](http::Request&) -> Task<http::Response> {
         auto session = app.engine->session();
         nlohmann::ordered_json all = nlohmann::ordered_json::object();
         for (const auto& [k, v] : settings_store::read_all(session)) all[k] = v;
         co_return http::Response::json(all);
       }},
  };
  for (auto& r : upload_routes(app)) routes.push_back(std::move(r));
  for (auto& r : moderation_routes(app)) routes.push_back(std::move(r));
  for (auto& r : display_routes(app)) routes.push_back(std::move(r));
  return routes;
}

}  // namespace ombrix::api
