/*
 * Reads typed values out of a JSON request body and out of path and query parameters. The JsonBody
 * constructor parses once; its readers look members up through member(), convert them, and on a
 * bad value record a problem and return a placeholder (empty text, 0 or false) so that reading
 * goes on. finish() throws the collected list. path_integer and query_integer keep no such list:
 * they throw at the first problem.
 */
#include "api/json_body.hpp"

#include "core/decimal.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ombrix::api {

namespace {

constexpr const char* kNotInteger = "Input should be a valid integer";
constexpr const char* kNotBoolean = "Input should be a valid boolean";

}  // namespace

JsonBody::JsonBody(std::string_view body) {
  body_ = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (body_.is_discarded())
    problems_.push_back({{"body"}, "JSON decode error", "json_invalid"});
  else if (!body_.is_object())
    problems_.push_back({{"body"}, "Input should be a valid dictionary or object to extract fields from",
                         "model_attributes_type"});
}

// For a body that is not an object the constructor has already recorded one problem, so null comes
// back without adding another per member. The pointer leads into body_, which no method changes
// after construction.
const nlohmann::json* JsonBody::member(const char* name, bool required) {
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(name);
  if (it == body_.end()) {
    if (required) problems_.push_back({{"body", name}, "Field required", "missing"});
    return nullptr;
  }
  return &*it;
}

void JsonBody::problem(const char* name, std::string msg, std::string type) {
  problems_.push_back({{"body", name}, std::move(msg), std::move(type)});
}

std::string JsonBody::text(const char* name) {
  const nlohmann::json* v = member(name, true);
  if (!v) return {};
  if (!v->is_string()) {
    problem(name, "Input should be a valid string", "string_type");
    return {};
  }
  return v->get<std::string>();
}

std::int64_t JsonBody::integer(const char* name) {
  const nlohmann::json* v = member(name, true);
  if (!v) return 0;
  // The JSON library stores whole numbers without a minus sign as unsigned, so these are
  // range-checked before the cast: 9223372036854775807 passes, 9223372036854775808 is an int_type
  // problem.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    problem(name, kNotInteger, "int_type");
    return 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // 3.0 becomes 3 and 3.5 is refused. The 9.2e18 bound lies below 2^63 (about 9.223e18), which
    // keeps the cast to int64 defined.
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) {
      problem(name, std::string(kNotInteger) + ", got a number with a fractional part", "int_from_float");
      return 0;
    }
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) {
    if (auto n = parse_integer(v->get_ref<const std::string&>())) return *n;
    problem(name, std::string(kNotInteger) + ", unable to parse string as an integer", "int_parsing");
    return 0;
  }
  problem(name, kNotInteger, "int_type");
  return 0;
}

std::int64_t JsonBody::integer(const char* name, std::int64_t fallback) {
  // Only an absent member takes the fallback; a null one goes on to integer() and is an int_type
  // problem.
  if (body_.is_object() && !body_.contains(name)) return fallback;
  return integer(name);
}

bool JsonBody::boolean(const char* name) {
  const nlohmann::json* v = member(name, true);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) {
    const double d = v->get<double>();
    // A number other than 0 or 1, such as 2, falls out of the branches to the bool_parsing problem
    // at the end, as does an unlisted text.
    if (d == 0.0 || d == 1.0) return d == 1.0;
  } else if (v->is_string()) {
    const std::string t = ascii_lower(v->get<std::string>());
    for (const char* yes : {"1", "on", "t", "true", "y", "yes"})
      if (t == yes) return true;
    for (const char* no : {"0", "off", "f", "false", "n", "no"})
      if (t == no) return false;
  } else {
    problem(name, kNotBoolean, "bool_type");
    return false;
  }
  problem(name, std::string(kNotBoolean) + ", unable to interpret input", "bool_parsing");
  return false;
}

void JsonBody::finish() const {
  if (!problems_.empty()) throw http::ValidationError(problems_);
}

std::int64_t path_integer(const http::Request& req, const char* name) {
  auto it = req.path_params.find(name);
  if (it != req.path_params.end())
    if (auto n = parse_integer(it->second)) return *n;
  throw http::ValidationError::invalid("path", name, kNotInteger + std::string(", unable to parse string as an integer"),
                                       "int_parsing");
}

std::int64_t query_integer(const http::Request& req, const char* name, std::int64_t fallback, std::int64_t min,
                           std::int64_t max) {
  auto text = req.query(name);
  // The fallback is returned without being held against min and max, so the caller must pick one
  // that suits.
  if (!text) return fallback;
  auto n = parse_integer(*text);
  if (!n) throw http::ValidationError::invalid("query", name, kNotInteger, "int_parsing");
  if (*n < min)
    throw http::ValidationError::invalid("query", name, "Input should be greater than or equal to " + std::to_string(min),
                                         "greater_than_equal");
  if (*n > max)
    throw http::ValidationError::invalid("query", name, "Input should be less than or equal to " + std::to_string(max),
                                         "less_than_equal");
  return *n;
}

}  // namespace ombrix::api
