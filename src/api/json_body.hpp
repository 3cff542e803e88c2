// The members of a JSON request body, read with the API's validation rules:
// a body that is not a JSON object, a required member that is missing or a
// member of the wrong type answers 422 with one problem per member in the
// `detail` list. Conversions are lenient where a form or a script would
// send the value as text: an integer may come as a whole number or a text of
// digits, a boolean as 0/1 or "true"/"false", "yes"/"no", "on"/"off".
//
// Usage: read every member, then finish(), which throws the problems found
// together; the values read are meaningful only after finish() returned.
#pragma once

#include "http/types.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::api {

class JsonBody {
 public:
  explicit JsonBody(std::string_view body);

  std::string text(const char* name);
  std::int64_t integer(const char* name);
  std::int64_t integer(const char* name, std::int64_t fallback);
  bool boolean(const char* name);

  void finish() const;

 private:
  const nlohmann::json* member(const char* name, bool required);
  void problem(const char* name, std::string msg, std::string type);

  nlohmann::json body_;
  std::vector<http::ValidationError::Problem> problems_;
};

// A path parameter that must be an integer (422 otherwise).
std::int64_t path_integer(const http::Request& req, const char* name);

// A query parameter that must be an integer within [min, max] when it is
// given (422 otherwise); `fallback` when it is not.
std::int64_t query_integer(const http::Request& req, const char* name, std::int64_t fallback, std::int64_t min,
                           std::int64_t max);

}  // namespace ombrix::api
