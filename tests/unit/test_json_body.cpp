/*
 * Checks how JsonBody converts loosely typed members and collects what is wrong with them, and
 * which texts parse_integer accepts. Each body goes through read(), which asks for the same three
 * members and calls finish() last, because the collected problems are thrown there. Tables then
 * compare either the problems or the values.
 */
#include "api/json_body.hpp"
#include "core/decimal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace ombrix;

namespace {

// The problems' (member, type) pairs of a body, or the values read.
struct Outcome {
  std::vector<std::string> problems;
  std::string text;
  std::int64_t integer = 0;
  bool boolean = false;
};

Outcome read(const std::string& body) {
  api::JsonBody b(body);
  Outcome o;
  o.text = b.text("name");
  // The 1 is the value of an absent n; an n that is present but null is a problem instead.
  o.integer = b.integer("n", 1);
  o.boolean = b.boolean("on");
  try {
    b.finish();
  } catch (const http::ValidationError& e) {
    // A problem with a member has the location body, then the member; one with the whole body has
    // a single element, so loc[1] may not exist.
    for (const auto& p : e.problems) o.problems.push_back((p.loc.size() > 1 ? p.loc[1] : p.loc[0]) + ":" + p.type);
  }
  return o;
}

TEST(JsonBody, LenientValuesAndOneProblemPerMember) {
  struct Case {
    std::string body;
    std::vector<std::string> problems;
    std::int64_t integer;
    bool boolean;
  };
  // A float counts as an integer when it has no fraction: -7.0 gives -7 and 2.5 is refused. The
  // largest accepted number is 2^63 - 1, and one more is a problem, not a wrapped value. In rows
  // with problems the last two columns are fillers that are not compared.
  const std::vector<Case> cases = {
      {R"({"name":"x","on":true})", {}, 1, true},  // n absent: its default
      {R"({"name":"x","n":"  42 ","on":"Yes"})", {}, 42, true},
      {R"({"name":"x","n":-7.0,"on":0})", {}, -7, false},
      {R"({"name":"x","n":"1_000","on":"off"})", {}, 1000, false},
      {R"({"name":"x","n":2.5,"on":2})", {"n:int_from_float", "on:bool_parsing"}, 0, false},
      {R"({"name":"x","n":"abc","on":"maybe"})", {"n:int_parsing", "on:bool_parsing"}, 0, false},
      {R"({"name":3,"n":null,"on":null})", {"name:string_type", "n:int_type", "on:bool_type"}, 0, false},
      {R"({"n":true})", {"name:missing", "n:int_type", "on:missing"}, 0, false},
      {R"({"name":"x","n":9223372036854775807,"on":1})", {}, 9223372036854775807LL, true},
      {R"({"name":"x","n":9223372036854775808,"on":1})", {"n:int_type"}, 0, false},
      {R"([1])", {"body:model_attributes_type"}, 0, false},
      {"", {"body:json_invalid"}, 0, false},
      {"{nope", {"body:json_invalid"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome o = read(c.body);
    EXPECT_EQ(o.problems, c.problems);
    if (c.problems.empty()) {
      EXPECT_EQ(o.text, "x");
      EXPECT_EQ(o.integer, c.integer);
      EXPECT_EQ(o.boolean, c.boolean);
    }
  }
}

TEST(ParseInteger, DigitsWithSignBlanksAndGroups) {
  // An underscore must stand alone between two digits: "1_000" is 1000, but "1__0", "_1" and "1_"
  // are refused. The last entry is one past the 64-bit maximum and gives nothing.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"0", 0}, {" 12 ", 12}, {"-5", -5}, {"+5", 5}, {"1_000", 1000}, {"9223372036854775807", 9223372036854775807LL},
      {"", std::nullopt}, {"-", std::nullopt}, {"1.0", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt},
      {"1_", std::nullopt}, {"0x10", std::nullopt}, {"+-1", std::nullopt}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_integer(text), value) << text;
}

}  // namespace
