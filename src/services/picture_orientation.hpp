// Which way up a picture is meant to be seen. Phones store a photo as the
// sensor read it and say in its Exif block how to turn it (the orientation
// tag, 1 to 8); browsers apply it, so a reduced copy must be turned the same
// way. A video says the same with its display matrix, as a rotation.
//
// The Exif reader is our own and reads that one tag only: the tag sits in
// the first directory of the block, a few bounds-checked steps from the file's
// start, where a general Exif library would parse every directory of an
// untrusted file for one number.
#pragma once

#include "services/image_decoder.hpp"

#include <cstdint>
#include <filesystem>
#include <span>

namespace ombrix::services::image {

// The orientation tag of a JPEG's Exif block (APP1 "Exif"), 1 to 8; 1 when
// there is none or it cannot be read. Reads no further than the first scan.
int jpeg_orientation(std::span<const std::uint8_t> jpeg);
// The same for a file, reading at most its first 256 KiB; 1 for anything
// that is not a JPEG.
int file_orientation(const std::filesystem::path& path);

// The orientation that turns a frame by a multiple of 90 degrees clockwise
// (0, 90, 180, 270; anything else counts as 0).
int orientation_for_rotation(int clockwise_degrees);

// Whether the orientation swaps width and height (5 to 8).
bool swaps_sides(int orientation);

// The picture as it is meant to be seen: stored pixels turned and mirrored
// by the orientation (1, or a value out of range, gives a copy).
RgbImage apply_orientation(const RgbImage& img, int orientation);

}  // namespace ombrix::services::image
