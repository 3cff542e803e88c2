// A still frame of a guest video (libavformat, libavcodec, libswscale), for
// its thumbnail. Only the containers guests may send are opened, only local
// files, and only the usual camera and web codecs are decoded, on one thread.
// The header is read first (probe_video), so that the caller can budget the
// decoding's memory before anything is decoded; the decoding itself stops at
// its deadline or after a bounded number of packets.
#pragma once

#include "services/image_decoder.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

namespace ombrix::services::image {

// The largest frame decoded: 8K.
inline constexpr int MAX_VIDEO_SIDE = 8192;
inline constexpr std::int64_t MAX_VIDEO_PIXELS = 8192LL * 4608;

struct VideoProbe {
  int width = 0;          // the coded frame
  int height = 0;
  int display_width = 0;  // as it is meant to be seen: pixel aspect and rotation applied
  int display_height = 0;
  int orientation = 1;    // how to turn the frame (picture_orientation.hpp)
  double seconds = 0.0;   // 0 when unknown
  std::size_t bytes = 0;  // what decoding a frame may hold: the decoder's reference frames and the scaling
};

// The video stream of a file, from its header; nothing when it is not a
// video of an accepted container and codec, or its frames are too large.
std::optional<VideoProbe> probe_video(const std::filesystem::path& file);

// A frame about a second in (the first frame of a shorter video), scaled to
// width x height in the stored orientation (the caller turns it). Nothing
// when no frame comes within the deadline or the packet bound.
std::optional<RgbImage> video_still(const std::filesystem::path& file, const VideoProbe& probe, int width, int height,
                                    std::chrono::milliseconds deadline);

}  // namespace ombrix::services::image
