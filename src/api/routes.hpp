// The route table of the REST API, mounted under /api/v1 and under /api.
#pragma once

#include "http/router.hpp"

#include <vector>

namespace ombrix {
struct App;
}

namespace ombrix::api {

// Every endpoint of the API, paths relative to the prefix.
std::vector<http::Route> api_routes(App& app);

}  // namespace ombrix::api
