// The evening's photos, for the couple: the shown posts' pictures and videos
// under names a person reads ("2027-01-04 21h13 — Marie — Les mariés….jpg"),
// each dated at its post's time, and every text on one HTML page. It is a
// keepsake, not a backup: the event archive stays what a restore reads.
#pragma once

#include "db/models.hpp"
#include "services/backup_archive.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ombrix::services::album {

namespace fs = std::filesystem;

// The page that holds the texts, beside the media.
inline constexpr const char* kTextsPage = "Messages de la soirée.html";

// A post that the organiser let through (approved, or on screen now).
bool is_shown(const db::Post& post);

// The media member's name, without its "(2)" for a name already taken:
// local post time, pseudo and the start of the message, with the characters
// that a Windows file name cannot hold replaced, and the file's extension.
std::string readable_name(const db::Post& post, const std::string& extension);

// The page with the texts of the shown posts, in the given order, each with
// its time, pseudo and a link to its media member (`media_names`, by post).
std::string texts_page(const std::vector<db::Post>& posts, const std::vector<std::string>& media_names,
                       const std::string& title);

// The album's members, settled: one per shown post whose file exists (each
// file once), dated at the post's time, then the texts page. Reads the disk:
// run it on the worker pool.
std::vector<backup::Member> album_members(const std::vector<db::Post>& posts, const fs::path& upload,
                                          const std::string& title);

}  // namespace ombrix::services::album
