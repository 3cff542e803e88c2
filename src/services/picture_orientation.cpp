#include "services/picture_orientation.hpp"

#include <algorithm>
#include <fstream>
#include <vector>

namespace ombrix::services::image {

namespace {

constexpr std::size_t kHeadBytes = std::size_t{256} << 10;  // room for APP0, APP1 (at most 64 KiB) and more

// The orientation tag of a TIFF structure (the Exif block after its
// "Exif\0\0" mark): byte order, the first directory, its entries.
int tiff_orientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return 1;
  bool little;
  if (t[0] == 'I' && t[1] == 'I') little = true;
  else if (t[0] == 'M' && t[1] == 'M') little = false;
  else return 1;
  auto u16 = [&](std::size_t at) -> unsigned {
    return little ? unsigned{t[at]} | unsigned{t[at + 1]} << 8 : unsigned{t[at]} << 8 | unsigned{t[at + 1]};
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16
                  : std::uint32_t{u16(at)} << 16 | std::uint32_t{u16(at + 2)};
  };
  if (u16(2) != 42) return 1;
  const std::uint32_t ifd = u32(4);
  if (ifd < 8 || ifd > t.size() - 2) return 1;
  const unsigned entries = u16(ifd);
  for (unsigned i = 0; i < entries; ++i) {
    const std::size_t at = std::size_t{ifd} + 2 + std::size_t{i} * 12;
    if (at + 12 > t.size()) return 1;
    if (u16(at) != 0x0112) continue;
    // SHORT, one value, held in the entry itself
    if (u16(at + 2) != 3 || u32(at + 4) != 1) return 1;
    const unsigned v = u16(at + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

}  // namespace

int jpeg_orientation(std::span<const std::uint8_t> d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return 1;
  std::size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) return 1;
    const std::uint8_t marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return 1;  // the scan: no Exif block came before it
    i += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    const std::size_t len = std::size_t{d[i]} << 8 | d[i + 1];
    if (len < 2 || i + len > d.size()) return 1;
    if (marker == 0xE1 && len >= 8) {
      const std::uint8_t* seg = d.data() + i + 2;
      static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
      if (std::equal(kExif, kExif + 6, seg)) return tiff_orientation({seg + 6, len - 8});
    }
    i += len;
  }
  return 1;
}

int file_orientation(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 1;
  std::vector<std::uint8_t> head(kHeadBytes);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return jpeg_orientation(head);
}

int orientation_for_rotation(int clockwise_degrees) {
  switch (((clockwise_degrees % 360) + 360) % 360) {
    case 90: return 6;
    case 180: return 3;
    case 270: return 8;
    default: return 1;
  }
}

bool swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

RgbImage apply_orientation(const RgbImage& img, int orientation) {
  if (orientation < 2 || orientation > 8) return img;
  const int w = img.width, h = img.height;
  RgbImage out;
  out.width = swaps_sides(orientation) ? h : w;
  out.height = swaps_sides(orientation) ? w : h;
  out.pixels.resize(img.pixels.size());
  // For each pixel (x, y) of what is seen, the stored pixel it shows.
  auto source = [&](int x, int y) -> std::pair<int, int> {
    switch (orientation) {
      case 2: return {w - 1 - x, y};          // mirrored
      case 3: return {w - 1 - x, h - 1 - y};  // upside down
      case 4: return {x, h - 1 - y};          // mirrored upside down
      case 5: return {y, x};                  // transposed
      case 6: return {y, h - 1 - x};          // turned a quarter clockwise
      case 7: return {w - 1 - y, h - 1 - x};  // transversed
      default: return {w - 1 - y, x};         // 8: a quarter anticlockwise
    }
  };
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x, dst += 3) {
      const auto [sx, sy] = source(x, y);
      const std::uint8_t* src = img.pixels.data() + (static_cast<std::size_t>(sy) * w + sx) * 3;
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
  return out;
}

}  // namespace ombrix::services::image
