// A folder served read-only under a URL prefix (/static, /uploads, /system):
// files only, no listings, GET and HEAD, content type from the extension,
// byte ranges (videos seek), validators for browser caches. A path that tries
// to leave the folder answers 404 like a missing file: files are opened
// relative to the folder with the kernel refusing any step outside it,
// links included.
//
// Runs on the network threads: it touches no state of the event loop. The
// response carries the open file; the server sends it from the system's
// cache (platform::send_file).
#pragma once

#include "http/types.hpp"
#include "platform/files.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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
  // the folder; nothing otherwise. `info` receives its size and time.
  std::shared_ptr<const platform::File> open(std::string_view rest, platform::FileInfo* info = nullptr) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  const platform::Folder* folder() const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<const platform::Folder> folder_;  // opened on first use (the folder may appear later)
};

}  // namespace ombrix::http
