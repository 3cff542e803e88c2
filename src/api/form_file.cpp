#include "api/form_file.hpp"

#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ombrix::api {

namespace fs = std::filesystem;

namespace {

// The target file while it is written; removed unless kept.
struct TargetFile {
  fs::path path;
  int fd = -1;
  bool keep = false;
  ~TargetFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  void open() {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "ouverture du fichier");
  }
  void write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(errno, std::generic_category(), "écriture du fichier");
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void finish() {
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "synchronisation du fichier");
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw std::system_error(errno, std::generic_category(), "fermeture du fichier");
  }
};

[[noreturn]] void malformed(const std::exception& e) {
  throw http::HttpError(400, std::string("Formulaire invalide : ") + e.what());
}

}  // namespace

Task<ReceivedFile> receive_form_file(http::Request& req, std::string_view field, const fs::path& target,
                                     std::uint64_t limit, std::function<void(const std::string&)> check) {
  ReceivedFile received;
  auto boundary = http::multipart_boundary(req.header("content-type").value_or(""));
  if (!boundary || !req.body_stream) throw http::ValidationError::missing("body", std::string(field));

  TargetFile file;
  bool seen = false, in_file = false, done = false;
  http::MultipartParser parser(
      *boundary,
      {[&](const http::MultipartPart& part) {
         in_file = false;
         if (seen || part.name != field || !part.filename) return;
         seen = true;
         received.filename = *part.filename;
         check(received.filename);
         file.path = target;
         file.open();
         in_file = true;
       },
       [&](std::string_view data) {
         if (!in_file) return;
         received.size += data.size();
         if (received.size > limit) {
           received.too_large = true;
           in_file = false;
           return;
         }
         file.write(data);
       },
       [&] {
         if (in_file) done = true;
         in_file = false;
       }});

  // Past the file, the rest of the form is read (so that the client is not
  // cut off while it still sends) up to a small bound.
  constexpr std::uint64_t kAfterFile = 64 * 1024;
  std::uint64_t after = 0;
  std::function<bool(std::string_view)> sink = [&](std::string_view piece) {
    if (done) after += piece.size();
    try {
      parser.feed(piece);
    } catch (const http::MultipartError& e) {
      malformed(e);
    }
    return !received.too_large && after <= kAfterFile;
  };
  co_await req.body_stream->consume(std::move(sink));
  if (received.too_large) co_return received;  // the file goes with `file`
  if (!done) {
    try {
      parser.finish();
    } catch (const http::MultipartError& e) {
      malformed(e);
    }
    if (!seen) throw http::ValidationError::missing("body", std::string(field));
    if (!done) throw http::HttpError(400, "Formulaire invalide : fichier incomplet");
  }
  file.finish();
  file.keep = true;
  co_return received;
}

}  // namespace ombrix::api
