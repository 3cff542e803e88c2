/*
 * Turns one Request into one Response. respond() tries the static mounts, then handle() calls
 * admit(), which gives either a refusal or a route, and answer() runs that route's handler.
 * admit() must come first because it stores the path parameters in the request. Guards and
 * handlers refuse by throwing, and error_response() is the one place that maps exceptions to
 * status codes.
 */
#include "http/application.hpp"

#include "core/logging.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <system_error>
#include <spdlog/spdlog.h>

namespace ombrix::http {

HttpApplication::HttpApplication(std::vector<Mount> mounts, BanCheck is_banned, Router routes,
                                 std::vector<Guard> guards, TransientCheck is_transient)
    : mounts_(std::move(mounts)), is_banned_(std::move(is_banned)), routes_(std::move(routes)),
      guards_(std::move(guards)), is_transient_(std::move(is_transient)) {}

const std::string& HttpApplication::banned_page_body() {
  static const std::string body = "<h1>ACCÈS INTERDIT</h1>";
  return body;
}

// Mounts are tried in order and the first match wins. With the prefix "/static", "/static/a.css"
// leaves "a.css" in `rest`, while "/staticx" does not match because a "/" must follow the prefix.
// `rest` is a view into `path`, so it is valid only as long as that text, and it is left unchanged
// when nothing matches.
const StaticFolder* HttpApplication::static_folder_for(std::string_view path, std::string_view& rest) const {
  for (const auto& m : mounts_) {
    if (path == m.prefix) {
      rest = {};
      return m.folder.get();
    }
    if (path.size() > m.prefix.size() && path.substr(0, m.prefix.size()) == m.prefix &&
        path[m.prefix.size()] == '/') {
      rest = path.substr(m.prefix.size() + 1);
      return m.folder.get();
    }
  }
  return nullptr;
}

bool is_disk_full(const std::exception& e) {
  // std::filesystem::filesystem_error and std::ios_base::failure both derive from
  // std::system_error, so this one cast covers them.
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  return system && system->code() == std::errc::no_space_on_device;
}

std::string disk_full_detail(const std::exception& e, std::uint64_t body_bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  std::string text = "Espace disque insuffisant sur le serveur";
  // The need is rounded up and the free space below is rounded down: 1048577 bytes are announced
  // as 2 Mo, so the text never understates what is required.
  if (body_bytes > 0) text += " : cet envoi demande au moins " + std::to_string((body_bytes + kMiB - 1) / kMiB) + " Mo de libre";
  if (const auto* file_error = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
      file_error && !file_error->path1().empty()) {
    // With the error code a failed query merely drops this part of the text, instead of throwing
    // while another error is being answered.
    std::error_code ec;
    const auto space = std::filesystem::space(file_error->path1().parent_path(), ec);
    if (!ec) text += " (il en reste " + std::to_string(space.available / kMiB) + " Mo)";
  }
  return text + ". Libérez de la place sur le disque des données, puis réessayez.";
}

// Rethrowing lets the catch clauses choose by type. They are tried from top to bottom, so the
// specific types must stay above std::exception. `error` must not be null, as
// std::rethrow_exception requires.
Response error_response(std::exception_ptr error, const HttpApplication::TransientCheck& is_transient,
                        std::uint64_t body_bytes) {
  try {
    std::rethrow_exception(error);
  } catch (const HttpError& e) {
    return Response::detail(e.status, e.what());
  } catch (const ValidationError& e) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : e.problems) {
      nlohmann::ordered_json item;
      item["type"] = p.type;
      item["loc"] = p.loc;
      item["msg"] = p.msg;
      list.push_back(item);
    }
    nlohmann::ordered_json body;
    body["detail"] = list;
    return Response::json(body, 422);
  } catch (const std::exception& e) {
    // The test for an empty function is needed because is_transient defaults to null, and calling
    // an empty std::function throws.
    if (is_transient && is_transient(e)) {
      root_logger()->warn("Requête reportée, base de données occupée : {}", e.what());
      Response busy = Response::detail(503, TRANSIENT_DETAIL);
      busy.set_header("Retry-After", std::to_string(TRANSIENT_RETRY_AFTER_SECONDS));
      return busy;
    }
    if (is_disk_full(e)) {
      root_logger()->error("Disque plein : {}", e.what());
      return Response::detail(507, disk_full_detail(e, body_bytes));
    }
    root_logger()->error("Erreur inattendue: {}", e.what());
  } catch (...) {
    root_logger()->error("Erreur inattendue");
  }
  // Unexpected errors end here after being logged; the client gets a fixed text and the details
  // stay in the log.
  return Response::detail(500, "Erreur interne du serveur");
}

Response HttpApplication::error_answer(std::exception_ptr error, std::uint64_t body_bytes) const {
  return error_response(error, is_transient_, body_bytes);
}

HttpApplication::Admission HttpApplication::admit(Request& req) const {
  // Ban check: pages and API only; static, media and system files pass.
  const std::string_view path = req.path;
  const bool skip = path.rfind("/static", 0) == 0 || path.rfind("/uploads", 0) == 0 || path.rfind("/system", 0) == 0;
  if (!skip && is_banned_) {
    if (auto device = req.cookie("device_id"); device && !device->empty()) {
      bool banned = false;
      try {
        banned = is_banned_(*device);
      } catch (...) {
        banned = false;  // a failed lookup lets the request through
      }
      if (banned) return {Response::html(banned_page_body(), 403), nullptr};
    }
  }

  try {
    // Every guard whose prefix fits runs, in list order, until one throws. A path shorter than the
    // prefix gives a shorter substr and so simply does not match.
    for (const auto& guard : guards_)
      if (path.substr(0, guard.prefix.size()) == guard.prefix) guard.check(req);
  } catch (...) {
    return {error_answer(std::current_exception()), nullptr};
  }

  auto match = routes_.match(req.method, req.path);
  if (!match.route) {
    if (match.path_known) return {Response::detail(405, "Method Not Allowed"), nullptr};
    return {Response::detail(404, "Not Found"), nullptr};
  }
  // Set only for an admitted request; a refused one keeps its previous parameters.
  req.path_params = std::move(match.params);
  return {std::nullopt, match.route};
}

namespace {

// The body's size as the request announced it (0 when it did not).
std::uint64_t declared_body_bytes(const Request& req) {
  const auto length = req.header("content-length");
  if (!length) return 0;
  try {
    // Text without a leading number and values too large for the type both throw and count as 0,
    // which makes disk_full_detail leave out the size needed.
    return std::stoull(*length);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Both parameters are references kept across suspensions, so the route and the request must
// outlive the returned task.
Task<Response> HttpApplication::answer(const Route& route, Request& req) const {
  if (route.body.form && !req.form_data) {  // no body at all: the form it makes
    // Finishing a reader that was fed nothing gives an empty form, so a handler with form rules
    // always finds form_data set. The null budget means nothing is charged.
    FormReader empty(*route.body.form, req.header("content-type").value_or(""), nullptr);
    empty.finish();
    req.form_data = std::make_shared<ReceivedForm>(empty.take());
  }
  std::exception_ptr error;
  try {
    // Awaiting inside the try also catches what the handler throws after it has been suspended and
    // resumed.
    co_return co_await route.handler(req);
  } catch (...) {
    error = std::current_exception();
  }
  co_return error_answer(error, declared_body_bytes(req));
}

Task<Response> HttpApplication::handle(Request& req) const {
  Admission admitted = admit(req);
  if (admitted.refusal) co_return std::move(*admitted.refusal);
  // admit() returns a non-null route whenever it gives no refusal, which makes this dereference
  // valid.
  co_return co_await answer(*admitted.route, req);
}

Task<Response> HttpApplication::respond(Request& req) const {
  std::string_view rest;
  if (const auto* folder = static_folder_for(req.path, rest)) co_return folder->serve(req, rest);
  co_return co_await handle(req);
}

}  // namespace ombrix::http
