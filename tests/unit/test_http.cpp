/*
 * Runs requests through the router and the application in memory, without a socket. A test fills a
 * Router with handlers, moves it into an HttpApplication with an optional ban lookup, and run()
 * drives respond() to its end to get the Response. This shows how routes match, how exceptions
 * become error bodies and where the ban check stands before routing. The cookie and form parsers
 * are called directly at the end.
 */
#include "http/application.hpp"
#include "http/router.hpp"
#include "http/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace ombrix;
using namespace ombrix::http;

namespace {

// Builds a handler that answers its text followed by the path parameters, so a test can read from
// the body which route ran and with what. The text is captured by value because the handler
// outlives this call. The coroutine reads it through the lambda, which must therefore live until
// the task has finished.
Handler answer(std::string text) {
  return [text](Request& req) -> Task<Response> {
    std::string body = text;
    for (const auto& [k, v] : req.path_params) body += " " + k + "=" + v;
    co_return Response::text(body);
  };
}

// co_spawn only queues the coroutine; io.run() executes it and returns when no work is left.
// Calling get() before run() would block forever. An exception that escapes respond() is thrown
// again by get() and fails the test.
Response run(const HttpApplication& app, Request req) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, app.respond(req), boost::asio::use_future);
  io.run();
  return fut.get();
}

Request request(std::string method, std::string path, std::string cookie = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // An empty cookie adds no header at all, so it stands for a client that sent none.
  if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
  return r;
}

}  // namespace

TEST(Router, OneTableUnderBothPrefixesWithParamsAndMethods) {
  Router router;
  router.mount({"/api/v1", "/api"}, {Route{"GET", "/display/current", answer("current")},
                                     Route{"POST", "/admin/blindtest/teams/{team_id}/{action}", answer("team")}});
  router.add("GET", "/", answer("page"));
  HttpApplication app({}, nullptr, std::move(router));

  EXPECT_EQ(run(app, request("GET", "/api/v1/display/current")).body, "current");
  EXPECT_EQ(run(app, request("GET", "/api/display/current")).body, "current");
  // No HEAD route is registered: the GET route answers.
  EXPECT_EQ(run(app, request("HEAD", "/api/display/current")).status, 200);
  // The parameters come out in the order of path_params, action before team_id, and not in the
  // order of the path.
  EXPECT_EQ(run(app, request("POST", "/api/admin/blindtest/teams/7/approve")).body, "team action=approve team_id=7");
  // The path exists but for another method, hence 405; the unknown prefix further down gives 404.
  Response wrong = run(app, request("POST", "/api/v1/display/current"));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(run(app, request("GET", "/api/v2/display/current")).status, 404);
  // An empty segment does not match a parameter.
  EXPECT_EQ(run(app, request("POST", "/api/admin/blindtest/teams//approve")).status, 404);
  EXPECT_EQ(run(app, request("GET", "/")).body, "page");
}

TEST(Application, RefusalsValidationAndUnexpectedErrorsHaveTheirForms) {
  Router router;
  router.add("GET", "/refuse", [](Request&) -> Task<Response> {
    throw HttpError(400, "Contenu refusé");
    // Never reached, but the co_return makes the lambda a coroutine. Without it the exception
    // would leave the plain call instead of the awaited task.
    co_return Response{};
  });
  router.add("GET", "/invalid", [](Request&) -> Task<Response> {
    throw ValidationError::missing("body", "password");
    co_return Response{};
  });
  router.add("GET", "/boom", [](Request&) -> Task<Response> {
    throw std::runtime_error("secret internals");
    co_return Response{};
  });
  HttpApplication app({}, nullptr, std::move(router));

  Response refused = run(app, request("GET", "/refuse"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body), nlohmann::json({{"detail", "Contenu refusé"}}));
  Response invalid = run(app, request("GET", "/invalid"));
  EXPECT_EQ(invalid.status, 422);
  auto detail = nlohmann::json::parse(invalid.body)["detail"];
  // An assertion that stops the test, because the next line indexes into the array.
  ASSERT_TRUE(detail.is_array());
  EXPECT_EQ(detail[0]["loc"], nlohmann::json({"body", "password"}));
  Response boom = run(app, request("GET", "/boom"));
  EXPECT_EQ(boom.status, 500);
  // The text of an unexpected exception must not reach the client.
  EXPECT_EQ(boom.body.find("secret"), std::string::npos);
}

TEST(Application, BanCheckRunsBeforeRoutesExceptForFileFolders) {
  Router router;
  router.add("GET", "/", answer("page"));
  int lookups = 0;
  auto is_banned = [&](const std::string& id) {
    ++lookups;
    if (id == "boom") throw std::runtime_error("database locked");
    return id == "dev-1";
  };
  HttpApplication app({}, is_banned, std::move(router));

  Response banned = run(app, request("GET", "/", "device_id=dev-1"));
  EXPECT_EQ(banned.status, 403);
  EXPECT_EQ(banned.body, "<h1>ACCÈS INTERDIT</h1>");
  // An unknown path also answers 403, so the check comes before routing; after it, this would be
  // 404.
  EXPECT_EQ(run(app, request("GET", "/nowhere", "device_id=dev-1")).status, 403);
  // The lookup compares exactly, so this passes only if the id reaches it with its case unchanged.
  EXPECT_EQ(run(app, request("GET", "/", "device_id=DEV-1")).status, 200);
  EXPECT_EQ(run(app, request("GET", "/", "device_id=boom")).status, 200);  // a failed lookup lets it through
  int before = lookups;
  EXPECT_EQ(run(app, request("GET", "/staticfile", "device_id=dev-1")).status, 404);  // /static* skips the check
  EXPECT_EQ(run(app, request("GET", "/", "")).status, 200);
  EXPECT_EQ(lookups, before);  // no cookie, or a file path: no lookup
}

TEST(CookieHeader, ParsesPairsQuotesAndRepeats) {
  auto c = parse_cookie_header(R"(a=1; session=abc.def ; quoted="x\"y"; a=2; novalue; =; device_id=)");
  // The last of repeated cookies wins, unlike form fields, where the first does.
  EXPECT_EQ(c["a"], "2");
  EXPECT_EQ(c["session"], "abc.def");
  EXPECT_EQ(c["quoted"], "x\"y");
  EXPECT_EQ(c["device_id"], "");
  // A piece without an equals sign is stored as a value under the empty name. The lone "=" after
  // it is skipped, or it would have replaced this value with an empty one.
  EXPECT_EQ(c[""], "novalue");
}

TEST(FormEncoding, DecodesPlusAndEscapesAndKeepsMalformedOnes) {
  auto f = parse_urlencoded("password=a+b%26c&empty=&flag&bad=%zz");
  EXPECT_EQ(f.find("password")->second, "a b&c");
  EXPECT_EQ(f.find("empty")->second, "");
  EXPECT_EQ(f.find("flag")->second, "");
  // zz is not a pair of hexadecimal digits, so the escape is kept as it was sent.
  EXPECT_EQ(f.find("bad")->second, "%zz");
}
