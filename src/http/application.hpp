// The HTTP application: what a request that no raw endpoint took gets,
// in this order of precedence:
//   1. /static/...   the built-in assets folder
//   2. /uploads/...  the guest media folder
//   3. /system/...   the system folder (logos, installed web interface)
//   4. the ban check of the device_id cookie (pages and API only)
//   5. the guards of path prefixes (the admin API needs the organiser)
//   6. the route table: the REST API under /api/v1 and /api, then the pages
// Refusals answer {"detail": ...}; unknown paths 404, wrong methods 405,
// invalid parameters 422, unexpected errors 500.
#pragma once

#include "http/router.hpp"
#include "http/static_files.hpp"
#include "http/types.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::http {

class HttpApplication {
 public:
  struct Mount {
    std::string prefix;  // "/static"
    std::shared_ptr<StaticFolder> folder;
  };
  // True when the device id (the raw cookie value) is banned. Runs on the
  // event loop; a failure counts as not banned.
  using BanCheck = std::function<bool(const std::string& device_id)>;

  // Runs before the route table for every path under `prefix`; it refuses a
  // request by throwing (the organiser's guard of the admin API).
  struct Guard {
    std::string prefix;
    std::function<void(const Request&)> check;
  };

  HttpApplication(std::vector<Mount> mounts, BanCheck is_banned, Router routes, std::vector<Guard> guards = {});

  // The static folder that serves a path, with the path below its mount.
  const StaticFolder* static_folder_for(std::string_view path, std::string_view& rest) const;

  // What is decided on the event loop before a body is read: a refusal
  // (banned device, guard, unknown path or method), or the route that
  // answers, whose body rules tell the network thread what to read. Sets the
  // request's path parameters.
  struct Admission {
    std::optional<Response> refusal;
    const Route* route = nullptr;
  };
  Admission admit(Request& req) const;
  // Runs an admitted route's handler (on the event loop); what it throws
  // becomes its error answer.
  Task<Response> answer(const Route& route, Request& req) const;

  // Both at once, for a request that carries no body (on the event loop).
  Task<Response> handle(Request& req) const;

  // Answers a request completely: static folders first, then handle().
  Task<Response> respond(Request& req) const;

  const Router& router() const { return routes_; }

  static const std::string& banned_page_body();

 private:
  std::vector<Mount> mounts_;
  BanCheck is_banned_;
  Router routes_;
  std::vector<Guard> guards_;
};

// The answer for an exception escaping an endpoint.
Response error_response(std::exception_ptr error);

}  // namespace ombrix::http
