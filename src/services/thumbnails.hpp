// Small copies of the guest media for the pages that show many at once (the
// console's lists, the guests' gallery, the display's mosaic): a picture
// reduced and turned the way it is meant to be seen, a video's still frame,
// or a neutral tile when neither can be made. Always JPEG.
//
// A copy is made the first time it is asked for, on the worker pool, and kept
// in a cache folder of the system folder (".thumbnails"), which no archive
// takes and which may be deleted at any time: what is missing is made again.
// A copy is written under a temporary name, flushed and renamed, so that a
// half file is never served; it stands while it is newer than its source (a
// restored file with the same name is newer, so its copy is made again).
//
// The big screen shows a larger copy of a photo, its rendition (RENDITION:
// the longest side at most 2560 pixels, turned the same way), so that it
// never decodes a 36-megapixel original for a screen of two. A picture that
// is no larger, or a GIF (whose animation a copy would lose), is given as it
// is stored, and so is one that the picture budget could not reduce.
//
// Bounds: only the widths of WIDTHS and RENDITION; at most MAX_MAKING copies
// made at once and MAX_WAITING requests waiting their turn (beyond, the
// request is told to come back); each making's memory reserved from the
// picture budget, counted from the file's header before anything is decoded,
// a picture decoded no larger than its copy needs (a picture over the whole
// budget, or over image::MAX_PICTURE_BYTES, gets the neutral tile, or its own
// file for the rendition); a video's frame found within VIDEO_DEADLINE.
#pragma once

#include "core/async.hpp"
#include "services/image_decoder.hpp"
#include "services/video_still.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ombrix::services {

class ThumbnailService {
 public:
  static constexpr std::array<int, 3> WIDTHS = {240, 480, 960};
  static constexpr int RENDITION = 2560;  // the longest side, not the width
  static constexpr std::size_t MAX_MAKING = 2;
  static constexpr std::size_t MAX_WAITING = 64;
  static constexpr std::chrono::milliseconds VIDEO_DEADLINE{5000};
  static constexpr int JPEG_QUALITY = 82;
  static constexpr const char* FOLDER = ".thumbnails";

  // `pixel_budget` is shared with everything else that decodes pictures.
  ThumbnailService(std::filesystem::path upload_folder, const std::filesystem::path& system_folder,
                   ByteBudget& pixel_budget);

  struct Result {
    enum class Kind {
      stored,   // the copy is the file `name` of folder()
      unstored, // made, but the cache could not keep it: `jpeg` holds it
      missing,  // no such source file, or a width that is not offered
      original, // the rendition is the source file itself (`name`, of the uploads folder)
      busy,     // too many requests waiting: come back later
    };
    Kind kind = Kind::missing;
    std::string name;
    std::string jpeg;
  };

  // The copy of the uploads folder's file `source` at `width`. On the event loop.
  Task<Result> get(std::string source, int width);

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& uploads() const { return uploads_; }
  static bool offered_width(int width);
  // "<source>.<width>.jpg"
  static std::string cache_name(std::string_view source, int width);

  // At start-up: removes the temporary files of copies being written when the
  // server stopped, and the copies whose source is gone. Returns how many.
  std::size_t sweep() const;

 private:
  std::filesystem::path uploads_;
  std::filesystem::path folder_;
  ByteBudget& pixels_;
  ByteBudget making_{MAX_MAKING};  // one unit per copy being made
  std::size_t waiting_ = 0;
};

namespace thumbnail {

struct Dimensions {
  int width = 0;
  int height = 0;
};

// The size of the copy of a picture seen at display_width x display_height:
// `width` wide (never wider than the picture), the height in proportion,
// with the longer side at most twice `width` (a very tall picture comes
// narrower); at least 1 x 1.
Dimensions size_for(int display_width, int display_height, int width);
// The rendition's size: the longest side at most `longest`, in proportion,
// never larger than the picture; at least 1 x 1.
Dimensions bounded_size(int display_width, int display_height, int longest);

// What making a copy takes, read from the file's header (blocking).
struct Plan {
  enum class Kind { picture, video, tile, original } kind = Kind::tile;
  Dimensions out;               // the copy, as it is seen
  int orientation = 1;          // how the decoded pixels are turned (picture_orientation.hpp)
  image::Reduction reduction;   // picture: the size to decode at, in the stored orientation
  image::VideoProbe video;      // video: its stream, from the header
  std::size_t bytes = 0;        // memory to reserve; 0 for a tile or the original
  bool play_sign = false;       // tile: it stands for a video
};
// `width` is one of WIDTHS or RENDITION.
Plan plan(const std::filesystem::path& source, int width);

// The copy's JPEG bytes (blocking). Anything that fails gives the neutral tile.
std::string make(const std::filesystem::path& source, const Plan& plan);

// A plain dark tile, with a play sign for a video.
image::RgbImage neutral_tile(int width, int height, bool video);

std::string encode_jpeg(const image::RgbImage& img, int quality);

}  // namespace thumbnail

}  // namespace ombrix::services
