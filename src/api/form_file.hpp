// The one file field of a streamed multipart form, received straight into a
// file of its own (logos, restore archives): the body is parsed and written
// on the connection's network thread as it arrives, 1 MiB at a time, the
// limit enforced while writing, the file synced once complete. Every caller
// of a streamed form file goes through here, so that the road by which a
// form reaches a handler can change in one place.
#pragma once

#include "http/types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::api {

struct ReceivedFile {
  std::string filename;  // the client's file name ("" when it sent none)
  std::uint64_t size = 0;
  bool too_large = false;  // stopped past the limit; nothing is left on disk
};

// Receives the first part named `field` that carries a file name attribute
// into `target` (created or truncated). `check` sees the client's file name
// before a byte is written and throws to refuse. A form without that part
// is refused with 422 (body.<field> missing); a malformed form with 400. On
// any failure, and when the file is too large, `target` is removed.
Task<ReceivedFile> receive_form_file(http::Request& req, std::string_view field,
                                     const std::filesystem::path& target, std::uint64_t limit,
                                     std::function<void(const std::string& filename)> check);

}  // namespace ombrix::api
