/*
 * Keeps the session in a signed token that the browser carries. create_session_cookie signs the
 * JSON data with the secret key, and get_session_data verifies it with the same key. Both admin
 * checks read through get_session_data, so a missing or rejected token simply counts as not being
 * the organiser.
 */
#include "web/session.hpp"

#include "core/security.hpp"
#include "db/models.hpp"

namespace ombrix::web {

void create_session_cookie(http::Response& response, const nlohmann::json& data, const Settings& settings) {
  std::string cookie = std::string(security::SESSION_COOKIE_NAME) + "=" +
                       security::sign_token(data, settings.SECRET_KEY, db::now_seconds()) +
                       "; HttpOnly; Max-Age=" + std::to_string(settings.SESSION_MAX_AGE_SECONDS) +
                       "; Path=/; SameSite=" + settings.SESSION_COOKIE_SAMESITE;
  if (settings.SESSION_COOKIE_SECURE) cookie += "; Secure";
  response.add_header("Set-Cookie", cookie);
}

nlohmann::json get_session_data(const http::Request& request, const Settings& settings) {
  auto token = request.cookie(security::SESSION_COOKIE_NAME);
  if (!token || token->empty()) return nlohmann::json::object();
  // The age limit is passed here as well, so expiry does not rest on the browser honouring
  // Max-Age.
  auto data = security::verify_token(*token, settings.SECRET_KEY, settings.SESSION_MAX_AGE_SECONDS, db::now_seconds());
  return data ? *data : nlohmann::json::object();
}

void delete_session_cookie(http::Response& response) {
  // Name and path must match those used at creation, or the browser would keep the original
  // cookie.
  response.add_header("Set-Cookie", std::string(security::SESSION_COOKIE_NAME) +
                                        "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
}

bool get_current_admin(const http::Request& request, const Settings& settings) {
  return security::is_admin_payload(get_session_data(request, settings));
}

void require_admin(const http::Request& request, const Settings& settings) {
  if (!get_current_admin(request, settings)) throw http::HttpError(401, "Droits administrateur requis");
}

}  // namespace ombrix::web
