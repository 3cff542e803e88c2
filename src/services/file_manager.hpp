// The guest media files of the uploads folder: accepts a guest's file by its
// extension, gives a received file its fresh UUID name once it is durable,
// classifies it as image or video, measures a video's length, and deletes a
// post's file.
//
// The HTTP layer receives the file itself, under a temporary name in this
// folder (".upload-<uuid>.part"), with the size limit given here enforced
// while it arrives; commit() flushes it to disk and renames it, so that a
// crash or a power cut never leaves half a file under a post's name. Left-over
// temporary files are removed at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::services {

// A refusal a guest is told about (French message).
struct UploadRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SavedUpload {
  std::string filename;  // "<uuid>.<ext>"
  std::string filetype;  // "image" or "video"
};

class FileManager {
 public:
  FileManager(std::filesystem::path upload_folder, std::int64_t max_upload_bytes);

  // The lower-case extension of the client's file name, after its checks
  // (refusals in this order: "Nom de fichier manquant", "Extension
  // manquante", "Extension non autorisée").
  std::string extension_of(const std::string& client_filename) const;
  // "Fichier trop volumineux (max {max_mb} MB)".
  std::string size_refusal() const;

  // Gives a complete file received in this folder its UUID name, the file's
  // data and then the folder flushed to disk first, and classifies it. The
  // video length is measured by the caller. Blocking (it waits for the
  // disk): run it on the worker pool. Throws on failure, leaving no file
  // under the new name (the received one is the caller's to remove).
  SavedUpload commit(const std::filesystem::path& received, const std::string& extension) const;

  // Reads a received file as the kind its extension names, before it is
  // committed, so that a file that shows as nothing on the screens is never
  // stored: a picture's header is parsed (any accepted picture format, so a
  // PNG named .jpg passes; one too large to decode passes too, and waits for
  // review), a video's container header is probed. Returns a video's play
  // length (0.0 for a picture or when the header tells none). Throws
  // UploadRefused(content_refusal()) when the content is not such media.
  // Blocking, bounded by the header's size: run it on the worker pool.
  static double read_media_header(const std::filesystem::path& received, const std::string& filetype);
  static std::string content_refusal();

  std::filesystem::path get_upload_full_path(const std::string& filename) const;
  // Play length from the container's header; 0.0 when it cannot be told.
  static double get_video_duration(const std::filesystem::path& file);
  // Removes a post's file when it exists; "none" and "" do nothing.
  void delete_file(const std::string& filename) const;
  // Removes temporary files of uploads that never completed.
  void remove_stale_temporary_files() const;
  // Removes the media files that no post names: left by an upload stopped
  // between storing its file and its post. Only regular files under a name
  // this manager gives (is_stored_name) are candidates; anything else in the
  // folder stays. named() lists the file names of every post; when it
  // throws (the database cannot be read), nothing is removed and the error
  // is thrown on. Returns the names removed.
  std::vector<std::string> remove_unnamed_media(const std::function<std::vector<std::string>()>& named) const;
  // The same in another folder the HTTP layer receives files into.
  static void remove_stale_temporary_files(const std::filesystem::path& folder);

  std::int64_t max_bytes() const { return max_bytes_; }
  std::int64_t max_mb() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::int64_t max_bytes_;
};

// "image", "video", or empty for an extension that is not accepted.
std::string filetype_for_extension(const std::string& lower_extension);

// A name the file manager gives a stored file: a version-4 UUID in lower
// case, ".", an accepted extension in lower case.
bool is_stored_name(std::string_view name);

}  // namespace ombrix::services
