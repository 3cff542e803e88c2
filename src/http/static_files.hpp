// A folder served read-only under a URL prefix (/static, /uploads, /system):
// files only, no listings, GET and HEAD, content type from the extension,
// byte ranges (videos seek), validators for browser caches. A path that tries
// to leave the folder answers 404 like a missing file.
//
// Runs on the network threads: it touches no state of the event loop. Small
// files are kept in memory and shared among responses, checked against the
// file's size and modification time at every request.
#pragma once

#include "http/types.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ombrix::http {

std::string content_type_for(const std::filesystem::path& file);

class StaticFolder {
 public:
  explicit StaticFolder(std::filesystem::path root);

  // `rest` is the decoded path below the mount point.
  Response serve(const Request& req, std::string_view rest) const;

  // The file a path below the mount names, when it is a regular file inside
  // the folder.
  std::optional<std::filesystem::path> resolve(std::string_view rest) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  struct Cached {
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::shared_ptr<const std::string> data;
  };
  std::shared_ptr<const std::string> cached_bytes(const std::string& file, std::int64_t mtime_ns,
                                                  std::uint64_t size) const;

  std::filesystem::path root_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, Cached> cache_;
  mutable std::uint64_t cached_total_ = 0;
};

}  // namespace ombrix::http
