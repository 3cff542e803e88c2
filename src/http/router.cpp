/*
 * Looks a request up by walking the routes in the order they were added, comparing path segments,
 * then the method. The first full fit wins, so a literal pattern must be added before a
 * placeholder that would also take its path. A path fitting under another method is only noted,
 * and the search goes on.
 */
#include "http/router.hpp"

namespace ombrix::http {

namespace {

// Splits "/a/b/c" into {"a","b","c"}; "/" gives {""}.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    // On the last segment, npos - start overshoots and substr clamps it to the rest; "/a/" thus
    // gives {"a", ""} and does not match "/a".
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool match_pattern(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  auto pat = segments(pattern);
  auto got = segments(path);
  if (pat.size() != got.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < pat.size(); ++i) {
    std::string_view p = pat[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (got[i].empty()) return false;
      found.emplace(std::string(p.substr(1, p.size() - 2)), std::string(got[i]));
    } else if (p != got[i]) {
      return false;
    }
  }
  // Written only on a full match, so a failed pattern leaves no captures behind.
  params = std::move(found);
  return true;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, BodyRules body) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler), std::move(body)});
}

void Router::mount(const std::vector<std::string>& prefixes, const std::vector<Route>& routes) {
  for (const auto& prefix : prefixes)
    for (const auto& r : routes) add(r.method, prefix + r.pattern, r.handler, r.body);
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match_pattern(r.pattern, path, params)) continue;
    if (r.method == method || (method == "HEAD" && r.method == "GET")) {
      // Points into routes_: a later add may reallocate the table and leave it dangling.
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    m.path_known = true;
  }
  return m;
}

}  // namespace ombrix::http
