// A guest picture decoded no larger than its consumer needs. The skin check
// looks at a copy at most 420 pixels wide and a thumbnail at most 960: a
// 10,000 x 10,000 picture held whole for them would take 300 MB. So:
//   - a JPEG is reduced while it is decoded, by libjpeg's largest factor
//     (1/2, 1/4, 1/8) that keeps it at least as large as asked, then
//     resized bicubically to the size asked;
//   - a PNG or GIF without interlacing is read row by row straight into the
//     bicubic reduction, so that only one of its rows and the reduced copy's
//     sums are ever held (the values of a whole decoding and resize_bicubic);
//   - an interlaced PNG or GIF is decoded whole, then resized.
#pragma once

#include "services/image_decoder.hpp"

#include <cstddef>
#include <filesystem>

namespace ombrix::services::image {

// The memory decode_reduced_file takes for a picture brought to width x
// height (each at most the picture's own), read from the file's header
// (blocking); throws the ImageError that decoding would throw.
std::size_t reduced_bytes(const std::filesystem::path& path, int width, int height);

// The picture at exactly width x height (blocking). `allowance` bounds the
// decoder's buffers as in decode_image_file.
RgbImage decode_reduced_file(const std::filesystem::path& path, int width, int height,
                             std::size_t allowance = NO_LIMIT);

}  // namespace ombrix::services::image
