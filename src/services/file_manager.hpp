// The guest media files of the uploads folder: accepts a guest's file by its
// extension, streams it to disk under a fresh UUID name with the size limit
// enforced while copying, classifies it as image or video, measures a video's
// length, and deletes a post's file.
//
// A file is written under a temporary name and renamed once complete, so that
// a crash never leaves half a file under a post's name; left-over temporary
// files are removed at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::services {

// One of the four refusals a guest is told about (French message).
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

  // A file being received. Written to a temporary name; commit() gives it
  // its final name. Destroyed without commit, it leaves nothing behind.
  class Upload {
   public:
    ~Upload();
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;
    // Throws UploadRefused past the limit (that piece is not written) and
    // std::system_error when the disk fails; either way the file is removed.
    void write(std::string_view piece);
    std::uint64_t size() const { return total_; }
    const std::string& extension() const { return extension_; }

   private:
    friend class FileManager;
    Upload(const FileManager& owner, std::string extension);
    void discard() noexcept;
    const FileManager& owner_;
    std::string extension_;
    std::filesystem::path temp_path_;
    int fd_ = -1;
    std::uint64_t total_ = 0;
  };

  // Checks the client's file name (refusals in this order: "Nom de fichier
  // manquant", "Extension manquante", "Extension non autorisée") and opens the
  // temporary file.
  std::unique_ptr<Upload> begin_upload(const std::string& client_filename) const;

  // Gives the complete file its UUID name and classifies it. The video
  // length is measured by the caller (it reads the file: blocking work).
  SavedUpload commit(Upload& upload) const;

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
