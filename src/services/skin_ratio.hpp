// The skin-tone ratio of a picture: the share of its pixels whose colour lies
// in the skin range of the YCbCr space, measured on a copy at most
// SKIN_SAMPLE_WIDTH pixels wide.
#pragma once

#include "services/image_decoder.hpp"

#include <cstddef>
#include <cstdint>

namespace ombrix::services::image {

inline constexpr int SKIN_SAMPLE_WIDTH = 420;

struct Size {
  int width = 0;
  int height = 0;
};

// Width min(420, width); height the integer part of width' x height / width,
// at least 1. A picture at most 420 pixels wide keeps its size.
Size skin_sample_size(int width, int height);

// Memory the sample takes beside the decoded picture: the reduced copy and
// the resize's working rows, sums and filter taps; nothing for a picture
// already narrow enough.
std::size_t skin_sample_bytes(int width, int height);

// Full-range (JFIF) YCbCr chroma of an RGB colour, each rounded to 0..255,
// and the skin test on it: 77 <= Cb <= 127 and 133 <= Cr <= 173.
struct Chroma {
  int cb;
  int cr;
};
Chroma chroma_of(std::uint8_t r, std::uint8_t g, std::uint8_t b);
bool is_skin(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Skin pixels / all pixels of the sample, 0..1 (0.0 for an empty picture).
double skin_ratio(const RgbImage& img);
// The same for a picture that already is its sample (decoded at the sample's
// size, picture_reduction.hpp): its pixels are counted as they are.
double skin_share(const RgbImage& sample);

}  // namespace ombrix::services::image
