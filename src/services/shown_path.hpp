// Paths in the texts the organiser reads: an install's or a restore's
// failure names folders from the data root ("content/system/ui"), never by
// the server's absolute paths, which say nothing to the organiser and tell
// a page more about the machine than it needs.
#pragma once

#include <filesystem>
#include <string>

namespace ombrix::services {

// `path` from `data_root`, with '/' between its steps; a path outside the
// data root (or with no data root given) by its last step only.
std::string shown_path(const std::filesystem::path& path, const std::filesystem::path& data_root);

// The text of a file-system failure with its paths shown from the data
// root, the system's own words for the cause kept.
std::string file_error_text(const std::filesystem::filesystem_error& e, const std::filesystem::path& data_root);

}  // namespace ombrix::services
