// The organiser's session: one signed, time-limited cookie "session" that
// marks a browser as the organiser's. The server stores nothing about
// logged-in browsers; every check verifies the token of the request at hand.
#pragma once

#include "core/config.hpp"
#include "http/types.hpp"

#include <nlohmann/json.hpp>

namespace ombrix::web {

// Signs the data and adds the cookie (HttpOnly, SameSite, Secure when set,
// Max-Age, Path "/") to the response.
void create_session_cookie(http::Response& response, const nlohmann::json& data, const Settings& settings);

// The session data of the request's cookie; an empty object when the cookie
// is absent or its token is not valid.
nlohmann::json get_session_data(const http::Request& request, const Settings& settings);

// Tells the browser to drop the cookie (path "/").
void delete_session_cookie(http::Response& response);

// True exactly when the session data has "admin": true.
bool get_current_admin(const http::Request& request, const Settings& settings);

// The guard of the admin API: throws 401 "Droits administrateur requis".
void require_admin(const http::Request& request, const Settings& settings);

}  // namespace ombrix::web
