// The path router of the HTTP application: one table of method, path
// pattern and handler, read top to bottom. Patterns name path segments in
// braces ("/admin/blindtest/teams/{team_id}/{action}").
#pragma once

#include "http/types.hpp"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::http {

using Handler = std::function<Task<Response>(Request&)>;

enum class BodyMode {
  buffered,  // the whole body is read before the handler runs
  streamed,  // the handler reads the body itself (uploads)
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  BodyMode body = BodyMode::buffered;
};

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler, BodyMode body = BodyMode::buffered);
  // The same routes again below each prefix ("/api/v1", "/api").
  void mount(const std::vector<std::string>& prefixes, const std::vector<Route>& routes);

  struct Match {
    const Route* route = nullptr;  // the route that answers
    bool path_known = false;       // a route has this path, with another method
    std::map<std::string, std::string> params;
  };
  // GET routes also answer HEAD.
  Match match(std::string_view method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace ombrix::http
