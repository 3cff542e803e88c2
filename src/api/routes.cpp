/*
 * Joins the API's route groups into one vector, in the order of the append calls in api_routes,
 * handing each group function its own member of ApiContexts, and defines the settings group
 * itself, which answers the stored settings as one JSON object.
 */
#include "api/routes.hpp"

#include "db/database.hpp"
#include "db/settings_store.hpp"

#include <nlohmann/json.hpp>

namespace ombrix::api {

namespace {

// The handler copies c, but SettingsContext holds a reference, so the engine must outlive the
// routes.
std::vector<http::Route> settings_routes(const SettingsContext& c) {
  return {
      {"GET", "/admin/settings",
       [c](http::Request&) -> Task<http::Response> {
         auto session = c.engine.session();
         nlohmann::ordered_json all = nlohmann::ordered_json::object();
         for (const auto& [k, v] : settings_store::read_all(session)) all[k] = v;
         co_return http::Response::json(all);
       }},
  };
}

// Takes the group by value so that its routes can be moved out.
void append(std::vector<http::Route>& routes, std::vector<http::Route> group) {
  for (auto& r : group) routes.push_back(std::move(r));
}

}  // namespace

std::vector<http::Route> api_routes(const ApiContexts& contexts) {
  // Paths under /admin/ answer only the organiser: the HTTP application's
  // guard of those prefixes refuses everyone else with 401 first.
  std::vector<http::Route> routes;
  append(routes, settings_routes(contexts.settings));
  append(routes, upload_routes(contexts.upload));
  append(routes, moderation_routes(contexts.moderation));
  append(routes, display_routes(contexts.display));
  append(routes, admin_data_routes(contexts.admin_data));
  append(routes, archive_routes(contexts.archive));
  append(routes, update_routes(contexts.updates));
  append(routes, blindtest_routes(contexts.blindtest));
  append(routes, gallery_routes(contexts.gallery));
  return routes;
}

}  // namespace ombrix::api
