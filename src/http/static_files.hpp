// A folder served read-only under a URL prefix (/static, /uploads, /system):
// files only, no listings, GET and HEAD, content type from the extension,
// byte ranges (videos seek), validators for browser caches. A path that tries
// to leave the folder answers 404 like a missing file: files are opened
// relative to the folder with the kernel refusing any step outside it,
// links included.
//
// Runs on the network threads: it touches no state of the event loop. The
// response carries the open file; the server sends it with sendfile().
#pragma once

#include "http/types.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <ctime>

namespace ombrix::http {

std::string content_type_for(const std::filesystem::path& file);

class StaticFolder {
 public:
  explicit StaticFolder(std::filesystem::path root);
  ~StaticFolder();
  StaticFolder(const StaticFolder&) = delete;
  StaticFolder& operator=(const StaticFolder&) = delete;

  // `rest` is the decoded path below the mount point.
  Response serve(const Request& req, std::string_view rest) const;

  // Opens the regular file a path below the mount names, when it lies inside
  // the folder; nothing otherwise.
  // `size` and `mtime` receive the file's size and modification time.
  std::shared_ptr<const FileHandle> open(std::string_view rest, std::uint64_t* size = nullptr,
                                         struct timespec* mtime = nullptr) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  int root_fd() const;

  std::filesystem::path root_;
  mutable int root_fd_ = -1;  // opened on first use (the folder may appear later)
};

}  // namespace ombrix::http
