/*
 * Serves three admin routes that read the moderation settings, replace them and list log rows. The
 * update is forgiving: once the body is known to be an object, truthy, threshold and mode_of turn
 * each member into a usable value or a default rather than refuse it. A ModerationSettings carries
 * the result to services::moderation_service inside a database session. The log route is stricter:
 * limit_of answers a bad limit with a validation error.
 */
#include "api/moderation.hpp"

#include "core/decimal.hpp"
#include "core/text.hpp"
#include "db/models.hpp"
#include "db/unit_of_work.hpp"
#include "services/moderation_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ombrix::api {

using Json = nlohmann::ordered_json;
using services::ModerationSettings;

namespace {

// The truth value of a JSON value: false, null, 0, "", [] and {} are false.
bool truthy(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A threshold from the body: a number, a boolean (1.0 / 0.0) or a text holding
// a decimal number; anything else keeps the default. Clamped to 0..1.
double threshold(const nlohmann::json& body, const char* name, double fallback) {
  if (!body.contains(name)) return fallback;
  const auto& v = body.at(name);
  std::optional<double> value;
  if (v.is_boolean()) value = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number()) value = v.get<double>();
  else if (v.is_string()) value = parse_decimal(v.get<std::string>());
  // std::clamp would hand a NaN straight back, so NaN is caught here together with null, arrays,
  // objects and unreadable texts. Otherwise 1.7 becomes 1.0 and -0.2 becomes 0.0.
  if (!value || std::isnan(*value)) return fallback;
  return std::clamp(*value, 0.0, 1.0);
}

std::string mode_of(const nlohmann::json& body) {
  if (!body.contains("mode") || body.at("mode").is_null()) return "off";
  const auto& v = body.at("mode");
  // A value that is not a string is taken as its JSON text, so 5 becomes "5" and ends as "off"; "
  // Auto " ends as "auto".
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  text = ascii_lower(std::string(trim_space(text)));
  if (text == "off" || text == "log" || text == "auto") return text;
  return "off";
}

Json settings_json(const ModerationSettings& s) {
  Json j;
  j["mode"] = s.mode;
  j["text_enabled"] = s.text_enabled;
  j["image_enabled"] = s.image_enabled;
  j["auto_approve_safe"] = s.auto_approve_safe;
  j["text_pending"] = s.text_pending;
  j["text_reject"] = s.text_reject;
  j["image_pending"] = s.image_pending;
  j["image_reject"] = s.image_reject;
  return j;
}

int limit_of(const http::Request& req) {
  auto text = req.query("limit");
  if (!text) return 80;
  int v = 0;
  // from_chars reports a value too big for int through ec. It also stops quietly at the first
  // foreign character, so p must reach the end of the text, or "50x" would pass as 50.
  auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || p != text->data() + text->size())
    throw http::ValidationError::invalid("query", "limit", "Input should be a valid integer", "int_parsing");
  if (v < 1) throw http::ValidationError::invalid("query", "limit", "Input should be greater than or equal to 1", "greater_than_equal");
  if (v > 500) throw http::ValidationError::invalid("query", "limit", "Input should be less than or equal to 500", "less_than_equal");
  return v;
}

}  // namespace

std::vector<http::Route> moderation_routes(const ModerationContext& c) {
  return {
      {"GET", "/admin/moderation/status",
       [c](http::Request&) -> Task<http::Response> {
         auto session = c.engine.session();
         co_return http::Response::json(settings_json(services::moderation_service.get_settings(session)));
       }},
      {"POST", "/admin/moderation/settings",
       [c](http::Request& req) -> Task<http::Response> {
         // Broken JSON gives a discarded value instead of an exception; that is not an object
         // either, so the next check answers for both.
         auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
         if (!body.is_object())
           throw http::ValidationError::invalid("body", "", "Input should be a valid dictionary", "dict_type");
         ModerationSettings d;  // every field missing from the body goes back to its default
         ModerationSettings s;
         s.mode = mode_of(body);
         // Only an absent flag takes its default: a null or a 0 sent for it turns it off.
         s.text_enabled = body.contains("text_enabled") ? truthy(body["text_enabled"]) : d.text_enabled;
         s.image_enabled = body.contains("image_enabled") ? truthy(body["image_enabled"]) : d.image_enabled;
         s.auto_approve_safe = body.contains("auto_approve_safe") ? truthy(body["auto_approve_safe"]) : d.auto_approve_safe;
         s.text_pending = threshold(body, "text_pending", d.text_pending);
         s.text_reject = threshold(body, "text_reject", d.text_reject);
         s.image_pending = threshold(body, "image_pending", d.image_pending);
         s.image_reject = threshold(body, "image_reject", d.image_reject);
         // Keeps pending at or below reject: 0.9 with 0.4 is stored as 0.4 and 0.9. The swap comes
         // after the defaults are filled in, so it also covers a body with just one of the two.
         if (s.text_pending > s.text_reject) std::swap(s.text_pending, s.text_reject);
         if (s.image_pending > s.image_reject) std::swap(s.image_pending, s.image_reject);
         // with_session may run this again while the database is busy, so it must be repeatable:
         // it just reads s, which lives in this coroutine until the await ends.
         auto save = [&s](db::DbSession& session) {
           services::moderation_service.save_settings(session, s);
           session.commit();
         };
         co_await db::with_session(c.engine, save);
         co_return http::Response::json(Json{{"status", "ok"}});
       }},
      {"GET", "/admin/moderation/logs",
       [c](http::Request& req) -> Task<http::Response> {
         const int limit = limit_of(req);
         auto session = c.engine.session();
         Json items = Json::array();
         for (const auto& row : db::moderation_logs::select(session, "ORDER BY created_at DESC, id DESC LIMIT ?",
                                                            {static_cast<std::int64_t>(limit)}))
           items.push_back(row.to_json());
         co_return http::Response::json(Json{{"items", items}});
       }},
  };
}

}  // namespace ombrix::api
