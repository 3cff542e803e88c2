#include "http/static_files.hpp"

#include "core/text.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace ombrix::http {

namespace fs = std::filesystem;

namespace {

std::string http_date(std::time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return std::nullopt;
  return timegm(&tm);
}

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), re = root.end();
  auto q = p.begin(), qe = p.end();
  for (; r != re; ++r, ++q) {
    if (q == qe || *r != *q) return false;
  }
  return true;
}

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
    out.first = b >= size ? 0 : size - b;
    out.last = size ? size - 1 : 0;
  } else {
    if (has_b && b < a) return RangeResult::none;
    if (a >= size) return RangeResult::unsatisfiable;
    out.first = a;
    out.last = has_b ? std::min(b, size - 1) : size - 1;
  }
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
  std::string ext = file.extension().string();
  ext = ascii_lower(std::move(ext));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

StaticFolder::StaticFolder(fs::path root) {
  std::error_code ec;
  root_ = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) root_ = fs::absolute(root);
}

StaticFolder::~StaticFolder() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

int StaticFolder::root_fd() const {
  // Racing first uses open it twice at worst; one of the two stays.
  int fd = __atomic_load_n(&root_fd_, __ATOMIC_ACQUIRE);
  if (fd >= 0) return fd;
  fd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int expected = -1;
  if (!__atomic_compare_exchange_n(&root_fd_, &expected, fd, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    ::close(fd);
    return expected;
  }
  return fd;
}

std::shared_ptr<const FileHandle> StaticFolder::open(std::string_view rest, std::uint64_t* size,
                                                     struct timespec* mtime) const {
  // Lexical check first: no "..", no backslash, no NUL; empty and "." steps
  // skipped. Hidden names (a leading ".") are work files of the server (a
  // restore's staging, uploads being received) and are never served.
  std::string relative;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg.front() == '.' || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos)
      return nullptr;
    if (!relative.empty()) relative += '/';
    relative += seg;
  }
  if (relative.empty()) return nullptr;

  int fd = -1;
  int dir = root_fd();
  if (dir < 0) return nullptr;
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  fd = static_cast<int>(::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    // Kernels without openat2: resolve links and check the result stays inside.
    std::error_code ec;
    fs::path real = fs::canonical(root_ / relative, ec);
    if (!ec && inside(root_, real)) fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return nullptr;
  auto handle = std::make_shared<FileHandle>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (size) *size = static_cast<std::uint64_t>(st.st_size);
  if (mtime) *mtime = st.st_mtim;
  return handle;
}

Response StaticFolder::serve(const Request& req, std::string_view rest) const {
  if (req.method != "GET" && req.method != "HEAD") {
    Response r = Response::detail(405, "Method Not Allowed");
    r.set_header("Allow", "GET, HEAD");
    return r;
  }
  std::uint64_t size = 0;
  struct timespec mtime {};
  auto handle = open(rest, &size, &mtime);
  if (!handle) return Response::detail(404, "Not Found");
  const std::int64_t mtime_ns = static_cast<std::int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(mtime_ns),
                static_cast<unsigned long long>(size));

  Response r;
  r.set_header("Content-Type", content_type_for(fs::path(std::string(rest))));
  r.set_header("Accept-Ranges", "bytes");
  r.set_header("ETag", etag);
  r.set_header("Last-Modified", http_date(mtime.tv_sec));

  if (auto inm = req.header("if-none-match")) {
    if (*inm == etag || *inm == "*") {
      r.status = 304;
      return r;
    }
  } else if (auto ims = req.header("if-modified-since")) {
    if (auto t = parse_http_date(*ims); t && mtime.tv_sec <= *t) {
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
  r.file = FileSource{std::move(handle), first, length};
  return r;
}

}  // namespace ombrix::http
