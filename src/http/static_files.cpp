/*
 * Turns a URL path below a mount point into an open file and the HTTP response for it. serve()
 * checks the method, lets open() find the file, sets the validators, then chooses between 304,
 * 206, 416 and the whole file. It sends no bytes itself: the Response carries the open file with
 * an offset and a length. After construction only the folder handle changes, and that happens
 * under the mutex, so several threads may call in at once. Size and time are read from the opened
 * file, not looked up again by name.
 */
#include "http/static_files.hpp"

#include "core/text.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace ombrix::http {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHttpDate = "%a, %d %b %Y %H:%M:%S GMT";

std::string http_date(std::time_t t) {
  char buf[64];
  const std::tm fields = platform::utc_calendar(t);
  std::strftime(buf, sizeof buf, kHttpDate, &fields);
  return buf;
}

// The classic locale makes the month and day names parse as English whatever the global locale is.
// A date that does not parse gives nothing, and serve() then acts as if the condition had not been
// sent.
std::optional<std::time_t> parse_http_date(const std::string& s) {
  std::tm fields{};
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  in >> std::get_time(&fields, kHttpDate);
  if (in.fail()) return std::nullopt;
  return platform::from_utc_calendar(fields);
}

// Both ends are inclusive, as in the header: 0 to 0 is one byte. Filled in for use only when
// parse_range returns ok.
struct ByteRange {
  std::uint64_t first, last;
};

enum class RangeResult { none, ok, unsatisfiable };

// One range of a "bytes=" header; several ranges or a malformed header are
// answered with the whole file.
RangeResult parse_range(const std::string& header, std::uint64_t size, ByteRange& out) {
  std::string_view h = header;
  if (h.substr(0, 6) != "bytes=") return RangeResult::none;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::none;
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::none;
  // Succeeds only when the whole text, less outer spaces, is one number that fits 64 bits.
  // Otherwise v keeps its value and the number counts as absent.
  auto num = [](std::string_view t, std::uint64_t& v) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return ec == std::errc() && p == t.data() + t.size();
  };
  std::uint64_t a = 0, b = 0;
  bool has_a = num(h.substr(0, dash), a), has_b = num(h.substr(dash + 1), b);
  if (!has_a && !has_b) return RangeResult::none;
  if (!has_a) {  // suffix: the last b bytes
    if (b == 0) return RangeResult::unsatisfiable;
    // With size 1000, "bytes=-200" gives 800 to 999. A suffix longer than the file starts at 0,
    // since size - b would wrap around below zero.
    out.first = b >= size ? 0 : size - b;
    out.last = size ? size - 1 : 0;
  } else {
    if (has_b && b < a) return RangeResult::none;
    if (a >= size) return RangeResult::unsatisfiable;
    out.first = a;
    // An end past the file is cut to its last byte: "bytes=900-2000" of 1000 bytes gives 900 to
    // 999. The check of a above has already ruled out size 0, so size - 1 cannot wrap here.
    out.last = has_b ? std::min(b, size - 1) : size - 1;
  }
  // Only the suffix form gets here with an empty file; it has no byte that could be named.
  if (size == 0) return RangeResult::unsatisfiable;
  return RangeResult::ok;
}

}  // namespace

std::string content_type_for(const fs::path& file) {
  static const std::unordered_map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".map", "application/json"},
      {".json", "application/json"},        {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},                {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},              {".gif", "image/gif"},
      {".webp", "image/webp"},              {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},                {".avif", "image/avif"},
      {".mp4", "video/mp4"},                {".m4v", "video/mp4"},
      {".webm", "video/webm"},              {".mov", "video/quicktime"},
      {".ogv", "video/ogg"},                {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},                {".wav", "audio/wav"},
      {".m4a", "audio/mp4"},                {".woff", "font/woff"},
      {".woff2", "font/woff2"},             {".ttf", "font/ttf"},
      {".otf", "font/otf"},                 {".eot", "application/vnd.ms-fontobject"},
      {".pdf", "application/pdf"},          {".zip", "application/zip"},
      {".wasm", "application/wasm"},
  };
  // Only the last extension counts, dot included, and its case does not: "A.JPG" finds ".jpg",
  // while "a.tar.gz" looks up ".gz" and falls back to the general binary type.
  std::string ext = platform::path_to_utf8(file.extension());
  ext = ascii_lower(std::move(ext));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

StaticFolder::StaticFolder(fs::path root) {
  std::error_code ec;
  // weakly_canonical accepts a path whose tail does not exist yet, so the folder may be created
  // after this object.
  root_ = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) root_ = fs::absolute(root);
}

StaticFolder::~StaticFolder() = default;

const platform::Folder* StaticFolder::folder() const {
  // Once set, folder_ is not replaced, so the returned pointer stays good after the lock is
  // released, for as long as this object lives. While opening yields nothing, each call tries
  // again.
  std::lock_guard lock(mutex_);
  if (!folder_) folder_ = platform::Folder::open(root_);  // nothing yet when the folder does not exist
  return folder_.get();
}

std::shared_ptr<const platform::File> StaticFolder::open(std::string_view rest, platform::FileInfo* info) const {
  // Lexical check first: no "..", no backslash, no NUL; empty and "." steps
  // skipped. Hidden names (a leading ".") are work files of the server (a
  // restore's staging, uploads being received) and are never served.
  std::string relative;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    // This has to come before the hidden name test, which would refuse a "." step. "a//./b.png" is
    // opened as "a/b.png".
    if (seg.empty() || seg == ".") continue;
    if (seg.front() == '.' || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
      return nullptr;
    if (!relative.empty()) relative += '/';
    relative += seg;
  }
  // The path named the folder itself; there is no listing to give.
  if (relative.empty()) return nullptr;

  const platform::Folder* dir = folder();
  if (!dir) return nullptr;
  std::error_code ec;
  auto file = std::make_shared<platform::File>(dir->open_beneath(relative, ec));
  if (ec) return nullptr;
  // Asking the open file rather than the path keeps size and time those of the file that will be
  // sent, even if the name is given to another file meanwhile.
  const platform::FileInfo found = platform::file_info(*file, ec);
  if (ec || !found.regular) return nullptr;
  if (info) *info = found;
  return file;
}

Response StaticFolder::serve(const Request& req, std::string_view rest) const {
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = Response::detail(405, "Method Not Allowed");
    r.set_header("Allow", "GET, HEAD");
    return r;
  }
  platform::FileInfo info;
  auto handle = open(rest, &info);
  if (!handle) return Response::detail(404, "Not Found");
  const std::uint64_t size = info.size;
  const std::int64_t mtime_ns = info.modified_ns;
  const auto mtime = static_cast<std::time_t>(info.modified_seconds());
  char etag[64];
  // Time in nanoseconds and size, both in hex: a size of 1000 ends the tag in "-3e8". Two 16-digit
  // numbers with dash, quotes and terminator take 36 bytes, so the buffer is large enough.
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime_ns),
                static_cast<unsigned long long>(size));

  // Set before the conditions are tested, so that 304 and 206 carry these headers as well. The 416
  // below starts from a fresh response without them.
  Response r;
  r.set_header("Content-Type", content_type_for(platform::path_from_utf8(rest)));
  r.set_header("Accept-Ranges", "bytes");
  r.set_header("ETag", etag);
  r.set_header("Last-Modified", http_date(mtime));

  // When If-None-Match is present, the date is not consulted, even if the tag differs. The date
  // has whole seconds only, so a second change within one second shows in the tag but not in the
  // date.
  if (auto inm = req.header("if-none-match")) {
    if (*inm == etag || *inm == "*") {
      r.status = 304;
      return r;
    }
  } else if (auto ims = req.header("if-modified-since")) {
    if (auto t = parse_http_date(*ims); t && mtime <= *t) {
      r.status = 304;
      return r;
    }
  }

  std::uint64_t first = 0, length = size;
  if (auto range = req.header("range")) {
    ByteRange br{};
    switch (parse_range(*range, size, br)) {
      case RangeResult::ok:
        r.status = 206;
        first = br.first;
        // Plus one because both ends are inclusive: 800 to 999 is 200 bytes, announced as "bytes
        // 800-999/1000".
        length = br.last - br.first + 1;
        r.set_header("Content-Range", "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" +
                                          std::to_string(size));
        break;
      case RangeResult::unsatisfiable: {
        Response bad = Response::empty(416);
        bad.set_header("Content-Range", "bytes */" + std::to_string(size));
        return bad;
      }
      case RangeResult::none:
        break;
    }
  }
  // The response shares ownership of the file, which therefore stays open until the last holder
  // lets go.
  r.file = FileSource{std::move(handle), first, length};
  return r;
}

}  // namespace ombrix::http
