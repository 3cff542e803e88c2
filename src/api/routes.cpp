#include "api/routes.hpp"

#include "main/app.hpp"

namespace ombrix::api {

std::vector<http::Route> api_routes(App& app) {
  (void)app;
  std::vector<http::Route> routes;
  return routes;
}

}  // namespace ombrix::api
