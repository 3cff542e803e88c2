/*
 * Turns a file received under a temporary name into a stored media file, and cleans up what
 * earlier uploads left behind. An upload passes through in a fixed order: the client's file name
 * yields a checked extension, the header is read as the kind that extension maps to, and the
 * commit then flushes and renames the file. The extension table ties these steps together, since
 * it decides what is accepted, how a file is classified and which names the clean-up may touch.
 * The object holds just the folder and the size limit.
 */
#include "services/file_manager.hpp"

#include "core/logging.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "services/image_decoder.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <system_error>
#include <unordered_set>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {
// The names under which the HTTP layer receives files.
constexpr const char* kTempPrefix = ".upload-";
// Five characters, a length the stale-file sweep writes out as a literal 5; change both together
// or the sweep stops matching.
constexpr const char* kTempSuffix = ".part";
}  // namespace

// Matching is case-sensitive, so callers lower the extension first; the empty result doubles as
// "not accepted".
std::string filetype_for_extension(const std::string& ext) {
  if (ext == "gif" || ext == "jpg" || ext == "jpeg" || ext == "png") return "image";
  if (ext == "mp4" || ext == "webm" || ext == "mov") return "video";
  return "";
}

bool is_stored_name(std::string_view name) {
  constexpr size_t kUuid = 36;
  // 38 is the shortest length that can pass: 36 UUID characters, the dot and one character of
  // extension. Checking it first keeps every index below within the name.
  if (name.size() < kUuid + 2 || name[kUuid] != '.') return false;
  for (size_t i = 0; i < kUuid; ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 14 holds the UUID's version digit and position 19 its variant digit.
  if (name[14] != '4' || std::string_view("89ab").find(name[19]) == std::string_view::npos) return false;
  const std::string ext(name.substr(kUuid + 1));
  return !filetype_for_extension(ext).empty();
}

FileManager::FileManager(fs::path upload_folder, std::int64_t max_upload_bytes)
    : folder_(std::move(upload_folder)), max_bytes_(max_upload_bytes) {}

// Rounded down, but never below 1: a limit of 10,000,000 bytes is shown as 9, and one of 500,000
// as 1.
std::int64_t FileManager::max_mb() const { return std::max<std::int64_t>(1, max_bytes_ / 1048576); }

std::string FileManager::extension_of(const std::string& client_filename) const {
  if (client_filename.empty()) throw UploadRefused("Nom de fichier manquant");
  // The last dot counts, so "a.b.PNG" gives "png". A name ending in a dot gives an empty
  // extension, refused as not accepted rather than as missing.
  size_t dot = client_filename.rfind('.');
  if (dot == std::string::npos) throw UploadRefused("Extension manquante");
  std::string ext = client_filename.substr(dot + 1);
  ext = ascii_lower(std::move(ext));
  if (filetype_for_extension(ext).empty()) throw UploadRefused("Extension non autorisée");
  return ext;
}

std::string FileManager::size_refusal() const {
  return "Fichier trop volumineux (max " + std::to_string(max_mb()) + " MB)";
}

SavedUpload FileManager::commit(const fs::path& received, const std::string& extension) const {
  SavedUpload saved;
  // The extension is not checked again here: it must come from extension_of, or the file type may
  // be empty.
  saved.filename = uuid4() + "." + extension;
  saved.filetype = filetype_for_extension(extension);
  const fs::path target = folder_ / saved.filename;
  // The data first, then the name: a name never points at data still in memory.
  platform::sync_path(received);
  platform::rename_path(received, target);
  try {
    // Flushing the folder makes the rename itself durable. If that fails, the new name is taken
    // back, so the caller never gets an error while a stored file remains.
    platform::sync_path(folder_);
  } catch (...) {
    std::error_code ec;
    platform::remove_path(target, ec);
    throw;
  }
  return saved;
}

fs::path FileManager::get_upload_full_path(const std::string& filename) const {
  return folder_ / platform::path_from_utf8(filename);
}

namespace {
// A video's container, opened from its header alone, among the containers
// guests may send; nullopt when it does not open as one or holds no stream,
// else its play length (0.0 when the header tells none).
std::optional<double> probe_container(const fs::path& file) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* ctx = nullptr;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm", 0);
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  std::optional<double> seconds;
  // A failed open frees the context itself, so it is closed on success alone; the options are
  // freed on both paths.
  if (avformat_open_input(&ctx, platform::path_to_utf8(file).c_str(), nullptr, &options) == 0) {  // UTF-8 everywhere
    // Durations count in AV_TIME_BASE units, a million per second: 12,500,000 becomes 12.5.
    if (ctx->nb_streams > 0)
      seconds = ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0
                    ? static_cast<double>(ctx->duration) / AV_TIME_BASE
                    : 0.0;
    avformat_close_input(&ctx);
  }
  av_dict_free(&options);
  return seconds;
}
}  // namespace

std::string FileManager::content_refusal() {
  return "Fichier illisible : seules les photos JPEG, PNG ou GIF et les vidéos MP4, WebM ou MOV sont acceptées";
}

double FileManager::read_media_header(const fs::path& received, const std::string& filetype) {
  if (filetype == "video") {
    // Tests whether there is a value, not the value: a length of 0.0 is still a readable video.
    if (std::optional<double> seconds = probe_container(received)) return *seconds;
    throw UploadRefused(content_refusal());
  }
  try {
    // Decodes with an allowance of 0, which stops once the size is known and before pixels are
    // allocated.
    image::decode_need(received);
  } catch (const image::ImageError& e) {
    // A file that cannot be read at all is the server's failure, not the guest's.
    if (e.kind() == "not_found" || e.kind() == "unreadable") throw;
    if (e.kind() != "too_large") throw UploadRefused(content_refusal());
  }
  return 0.0;
}

double FileManager::get_video_duration(const fs::path& file) { return probe_container(file).value_or(0.0); }

void FileManager::delete_file(const std::string& filename) const {
  if (filename.empty() || filename == "none") return;
  // Stored names are flat; anything else is not ours to remove (a ':' would
  // name a drive or a file's stream on Windows).
  if (filename.find_first_of("/\\:") != std::string::npos || filename == "." || filename == "..") return;
  std::error_code ec;
  if (!platform::remove_path(folder_ / platform::path_from_utf8(filename), ec) && ec)
    log_warning("Erreur suppression fichier " + filename + ": " + ec.message());
}

void FileManager::remove_stale_temporary_files() const { remove_stale_temporary_files(folder_); }

void FileManager::remove_stale_temporary_files(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = platform::path_to_utf8(it->path().filename());
    if (name.rfind(kTempPrefix, 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == kTempSuffix) {
      std::error_code rm;
      platform::remove_path(it->path(), rm);
    }
  }
}

std::vector<std::string> FileManager::remove_unnamed_media(
    const std::function<std::vector<std::string>()>& named) const {
  // A file committed after this list is taken is missing from it and would be removed, so no
  // upload may run meanwhile.
  const std::vector<std::string> listed = named();  // before anything is touched
  const std::unordered_set<std::string> kept(listed.begin(), listed.end());
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (!is_stored_name(name) || kept.count(name) || !platform::is_regular_file_itself(it->path())) continue;
    std::error_code rm;
    if (platform::remove_path(it->path(), rm)) removed.push_back(name);
    else if (rm) log_warning("Erreur suppression fichier " + name + ": " + rm.message());
  }
  return removed;
}

}  // namespace ombrix::services
