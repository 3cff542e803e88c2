/*
 * Measures how much of a picture is skin-coloured: it is brought to the sample size, each pixel is
 * turned into chroma and tested against fixed ranges, and the matches are divided by the pixel
 * count. A picture already at its sample size skips the resize, and skin_sample_bytes counts no
 * memory for it.
 */
#include "services/skin_ratio.hpp"

#include "services/image_resize.hpp"

#include <algorithm>

namespace ombrix::services::image {

// 1000 x 333 gives 420 x 139, as 139.86 is truncated; 2000 x 2 gives a height of 0.42, raised to
// 1. The product is taken in 64 bits so that large sides do not overflow an int.
Size skin_sample_size(int width, int height) {
  int w = std::min(SKIN_SAMPLE_WIDTH, width);
  // exact integer product, one correctly rounded division, then truncation
  double h = static_cast<double>(static_cast<std::int64_t>(w) * height) / static_cast<double>(std::max(1, width));
  int th = static_cast<int>(h);
  return Size{w, th == 0 ? 1 : th};
}

std::size_t skin_sample_bytes(int width, int height) {
  if (width <= SKIN_SAMPLE_WIDTH) return 0;
  const Size out = skin_sample_size(width, height);
  return resize_bicubic_bytes(width, height, out.width, out.height);
}

Chroma chroma_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Both values lie in 0.5..255.5 for any colour: rounding half up is the
  // truncation of v + 0.5, and only 255.5 needs the clamp.
  auto to_byte = [](double v) { return std::min(static_cast<int>(v + 0.5), 255); };
  // The colour (200, 150, 120) gives cb 104.56 and cr 155.44, rounded to 105 and 155: skin. Pure
  // red reaches cr 255.5, clamped to 255, and is not.
  double cb = 128.0 - 0.168736 * r - 0.331264 * g + 0.5 * b;
  double cr = 128.0 + 0.5 * r - 0.418688 * g - 0.081312 * b;
  return Chroma{to_byte(cb), to_byte(cr)};
}

bool is_skin(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Chroma c = chroma_of(r, g, b);
  return c.cb >= 77 && c.cb <= 127 && c.cr >= 133 && c.cr <= 173;
}

namespace {

std::size_t count_skin(const RgbImage& img) {
  std::size_t n = 0;
  const std::uint8_t* p = img.pixels.data();
  const std::uint8_t* end = p + img.pixels.size();
  // Expects three bytes per pixel with no padding between rows.
  for (; p < end; p += 3)
    if (is_skin(p[0], p[1], p[2])) ++n;
  return n;
}

}  // namespace

double skin_share(const RgbImage& sample) {
  if (sample.width <= 0 || sample.height <= 0) return 0.0;
  const std::size_t total = static_cast<size_t>(sample.width) * static_cast<size_t>(sample.height);
  return static_cast<double>(count_skin(sample)) / static_cast<double>(total);
}

double skin_ratio(const RgbImage& img) {
  if (img.width <= 0 || img.height <= 0) return 0.0;
  Size size = skin_sample_size(img.width, img.height);
  if (size.width == img.width && size.height == img.height) return skin_share(img);
  return skin_share(resize_bicubic(img, size.width, size.height));
}

}  // namespace ombrix::services::image
