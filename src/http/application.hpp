// The HTTP application: what a request that no raw endpoint took gets,
// in this order of precedence:
//   1. /static/...   the built-in assets folder
//   2. /uploads/...  the guest media folder
//   3. /system/...   the system folder (logos, installed web interface)
//   4. the ban check of the device_id cookie (pages and API only)
//   5. the guards of path prefixes (the admin API needs the organiser)
//   6. the route table: the REST API under /api/v1 and /api, then the pages
// Refusals answer {"detail": ...}; unknown paths 404, wrong methods 405,
// invalid parameters 422, errors that only mean "not now" 503 with
// Retry-After, other unexpected errors 500.
#pragma once

#include "http/router.hpp"
#include "http/static_files.hpp"
#include "http/types.hpp"

#include <cstdint>
#include <exception>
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

  // True for an error that says the work cannot be done now but can be soon
  // (the database held by another program). The HTTP layer knows no
  // database: start-up tells it which errors these are.
  using TransientCheck = std::function<bool(const std::exception&)>;

  HttpApplication(std::vector<Mount> mounts, BanCheck is_banned, Router routes, std::vector<Guard> guards = {},
                  TransientCheck is_transient = nullptr);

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

  // The answer for an exception escaping an endpoint (error_response, with
  // this application's transient errors).
  Response error_answer(std::exception_ptr error, std::uint64_t body_bytes = 0) const;

  static const std::string& banned_page_body();

 private:
  std::vector<Mount> mounts_;
  BanCheck is_banned_;
  Router routes_;
  std::vector<Guard> guards_;
  TransientCheck is_transient_;
};

// How long a client is asked to wait before it tries again a request that
// met a transient error, and what it is told.
inline constexpr int TRANSIENT_RETRY_AFTER_SECONDS = 5;
inline constexpr std::string_view TRANSIENT_DETAIL =
    "Base de données momentanément occupée, réessayez dans quelques secondes.";

// A write that failed because the disk is full (ENOSPC, Windows' disk-full
// errors), whatever the layer that threw it.
bool is_disk_full(const std::exception& e);

// The organiser's words for a full disk: how much space the request needed
// (`body_bytes`, its size when known) and how much is left where the failed
// write went.
std::string disk_full_detail(const std::exception& e, std::uint64_t body_bytes);

// The answer for an exception escaping an endpoint: HttpError its status and
// detail, ValidationError 422, a transient error (is_transient) 503 with
// Retry-After, a full disk 507 (disk_full_detail), anything else 500.
Response error_response(std::exception_ptr error, const HttpApplication::TransientCheck& is_transient = nullptr,
                        std::uint64_t body_bytes = 0);

}  // namespace ombrix::http
