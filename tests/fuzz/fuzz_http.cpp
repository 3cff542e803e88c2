// Fuzz target of a request as the server reads it: the bytes of one or more
// pipelined requests go through the HTTP parser under the server's head
// limit, each head becomes a Request (target split and decoded, headers
// kept), whose cookie, query and content-type readers run; the body, read
// under a buffered route's limit, goes through the whole-body form reader
// and through the streaming form reader of a route that takes a url-encoded
// or multipart form. The two form readers must agree on url-encoded fields.
#include "fuzz_target.hpp"

#include "http/form.hpp"
#include "http/raw_endpoint.hpp"
#include "http/types.hpp"

#include <boost/beast/http.hpp>

#include <string>

namespace {

namespace bhttp = boost::beast::http;
using namespace ombrix::http;

constexpr std::size_t kHeaderLimit = 16 * 1024;  // the server's default
constexpr std::size_t kBodyLimit = 64 * 1024;

const FormRules& rules() {
  static const FormRules r = [] {
    FormRules rules;
    rules.fields = {{"pseudo", 64}, {"message", 4096}, {"password", 256}};
    rules.plain_body_limit = 16 * 1024;
    return rules;
  }();
  return r;
}

void read_fields(const Request& req) {
  (void)req.cookies();
  (void)parse_cookie_header(req.header("cookie").value_or(""), CookieValues::as_sent);
  for (const char* name : {"EIO", "transport", "sid", "t"}) (void)req.query(name);
  (void)req.content_type();
  (void)attachment_disposition(req.path);
}

void read_body(Request& req) {
  std::multimap<std::string, std::string> whole;
  try {
    whole = req.form();
  } catch (const HttpError& e) {
    if (e.status != 400) fuzz_fault("a form refused with another status than 400");
  }
  const std::string type = req.header("content-type").value_or("");
  FormReader reader(rules(), type, nullptr);
  if (!reader.wants_body()) return;
  bool more = true;
  for (std::size_t at = 0; more && at < req.body.size(); at += 7)
    more = reader.feed(std::string_view(req.body).substr(at, 7));
  if (more) reader.finish();
  const ReceivedForm form = reader.take();
  try {
    form.rethrow_failure();
  } catch (const HttpError&) {
  }
  if (form.multipart || form.end != ReceivedForm::End::complete || req.content_type() != "application/x-www-form-urlencoded")
    return;
  for (const auto& rule : rules().fields) {
    auto streamed = form.fields.find(rule.name);
    auto buffered = whole.find(rule.name);
    if ((streamed == form.fields.end()) != (buffered == whole.end()) ||
        (streamed != form.fields.end() && streamed->second != buffered->second))
      fuzz_fault("the two form readers read a url-encoded field differently");
  }
}

// One request from the front of `in`; false when there is none to go on with.
bool one_request(std::string_view& in) {
  HeaderParser head;
  head.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  head.body_limit(boost::none);
  boost::beast::error_code ec;
  in.remove_prefix(head.put(boost::asio::buffer(in.data(), in.size()), ec));
  if (ec || !head.is_header_done()) return false;

  Request req;
  const auto& h = head.get();
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  for (const auto& field : h) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (!set_target(req, req.target)) return false;
  if (req.path.find('\0') != std::string::npos) fuzz_fault("a decoded path holds a NUL byte");
  read_fields(req);

  if (!head.is_done()) {
    bhttp::request_parser<bhttp::buffer_body> parser(std::move(head));
    parser.body_limit(kBodyLimit);
    char sink[4096];
    while (!parser.is_done()) {
      parser.get().body().data = sink;
      parser.get().body().size = sizeof sink;
      const std::size_t used = in.empty() ? 0 : parser.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(used);
      req.body.append(sink, sizeof sink - parser.get().body().size);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec || (used == 0 && !parser.is_done())) return false;  // broken framing, or the body is cut short
    }
  }
  read_body(req);
  return h.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 4 && !in.empty() && one_request(in); ++i) {
  }
  return 0;
}

const FuzzCorpus& fuzz_corpus() {
  static const FuzzCorpus corpus{
      .name = "http",
      .seeds =
          {
              "GET /socket.io/?EIO=4&transport=polling&t=P1&sid=a%20b HTTP/1.1\r\nHost: x\r\n"
              "Cookie: a=1; admin_session=\"v\\\"al\\101\"; a=2;;=;b\r\n\r\n"
              "GET /static/css/main%2Ecss HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
              "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
              "Content-Length: 47\r\n\r\npassword=a%26b+c&pseudo=Zo%C3%A9&pseudo=2&x=%zz"
              "POST /api/post HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
              "5\r\nmessa\r\n9;ext=1\r\nge=salut+\r\n0\r\nTrailer: t\r\n\r\n",
              "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=\"zz 9\"\r\n"
              "Content-Length: 135\r\n\r\n--zz 9\r\nContent-Disposition: form-data; name=\"pseudo\"\r\n\r\nAnn\r\n"
              "--zz 9\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nhé\r\n--zz 9--\r\n",
              "PUT /api/x%00y/%E9t%C3%A9 HTTP/1.0\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc",
          },
      .tokens = {"\r\n", "\r\n\r\n", ": ", "%", "%00", "%2F", "%C3%A9", "?", "&", "=", "+", ";", "\"", "HTTP/1.1",
                 "HTTP/1.0", "Content-Length: ", "Transfer-Encoding: chunked\r\n", "Cookie: ", "Connection: keep-alive\r\n",
                 "Content-Type: multipart/form-data; boundary=b\r\n", "application/x-www-form-urlencoded", "\r\n0\r\n\r\n",
                 "ffffffff\r\n", "18446744073709551616", "GET / HTTP/1.1\r\n\r\n", "\t", "\x7f", "\xc3\xa9"},
      .special = "\r\n:;=&%?+\" \t/\\0123456789",
      .max_size = 8192,
      .iterations = 100000,
  };
  return corpus;
}
