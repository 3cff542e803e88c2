// The one file field of a form that the HTTP layer receives for a route
// (logos, restore archives): the route's form rules, and the file taken from
// the finished form with the refusals every such route gives alike. Every
// route that takes a lone form file goes through here.
#pragma once

#include "http/form.hpp"
#include "http/types.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::api {

// A form of one file part named `field` (the first part of that name with a
// filename attribute), received into `folder` up to `limit` bytes. `check`
// sees the client's file name before a byte is written (on a network thread)
// and returns a refusal text to refuse it; the reading stops there.
http::FormRules file_form(std::string field, std::uint64_t limit, std::filesystem::path folder,
                          std::function<std::optional<std::string>(const std::string& client_name)> check);

// The received file, or nothing when it passed the limit (the caller answers
// with its own refusal; nothing is left on disk). A body that is not a form,
// or a form without that part, is refused with 422 (body.<field> missing); a
// malformed form with 400; a refused file name with 400 and the check's
// text; a failure to write the file is rethrown.
http::ReceivedFile* form_file(http::Request& req, std::string_view field);

}  // namespace ombrix::api
