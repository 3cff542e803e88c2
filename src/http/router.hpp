// The path router of the HTTP application: one table of method, path
// pattern and handler, read top to bottom. Patterns name path segments in
// braces ("/admin/blindtest/teams/{team_id}/{action}").
#pragma once

#include "http/form.hpp"
#include "http/types.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::http {

using Handler = std::function<Task<Response>(Request&)>;

// What a route accepts as its body. The network thread reads it before the
// handler runs: a buffered body whole into Request::body (at most `limit`
// bytes: a larger announced length is refused with 413 before a byte is
// read), or a form into Request::form_data under the form's own rules.
struct BodyRules {
  static constexpr std::size_t kDefaultLimit = 64 * 1024;
  std::size_t limit = kDefaultLimit;
  std::shared_ptr<const FormRules> form;

  static BodyRules buffered(std::size_t limit) { return BodyRules{limit, nullptr}; }
  static BodyRules received_form(FormRules rules) {
    return BodyRules{0, std::make_shared<const FormRules>(std::move(rules))};
  }
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  BodyRules body = {};
};

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler, BodyRules body = {});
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
