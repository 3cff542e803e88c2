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

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ombrix::services::image {

// Reduces (or keeps) the picture to width x height; an enlargement in
// either direction is refused with std::invalid_argument.
RgbImage resize_bicubic(const RgbImage& img, int width, int height);

// The memory a reduction from in_width x in_height to width x height takes
// beside its input: the result, the sums of the few output rows each band
// holds open at once (a row is written out as soon as its last input row is
// in), each band's working rows and both axes' filter taps.
std::size_t resize_bicubic_bytes(int in_width, int in_height, int width, int height);

// The same reduction fed one input row at a time, top to bottom, for a
// picture that is never held whole (decoded row by row): it keeps the
// result, the sums of a few output rows and four input rows, whatever the
// input's height, and gives the
// values of resize_bicubic. An enlargement is refused with
// std::invalid_argument.
class BicubicReducer {
 public:
  BicubicReducer(int in_width, int in_height, int width, int height);
  ~BicubicReducer();
  BicubicReducer(const BicubicReducer&) = delete;
  BicubicReducer& operator=(const BicubicReducer&) = delete;

  // The next input row: in_width x 3 bytes.
  void add_row(const std::uint8_t* row);
  // Once every row was given.
  RgbImage finish();

  // The memory it takes: the result, the sums, its rows and filter taps.
  static std::size_t bytes(int in_width, int in_height, int width, int height);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrix::services::image
