// Bicubic reduction of RGB pictures.
//
// The result is the one of stb_image_resize's stbir_resize_uint8_generic with
// the Catmull-Rom filter, edge clamping and linear colour space, value for
// value: the same filter weights, computed in the same single-precision steps
// and summed in the same order. It is reorganised for speed: weights gathered
// per output pixel, three channels per vector operation, and bands of output
// rows on several threads (each band gives the same values whatever the
// number of bands).
#pragma once

#include "services/image_decoder.hpp"

namespace ombrix::services::image {

// Reduces (or keeps) the picture to width x height; an enlargement in
// either direction is refused with std::invalid_argument.
RgbImage resize_bicubic(const RgbImage& img, int width, int height);

// The memory a reduction from in_width x in_height to width x height takes
// beside its input: the result, the sums of every band, each band's working
// rows and both axes' filter taps.
std::size_t resize_bicubic_bytes(int in_width, int in_height, int width, int height);

}  // namespace ombrix::services::image
