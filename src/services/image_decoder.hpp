// Decoding of guest pictures into 8-bit RGB.
//
// The format is chosen by the file's first bytes, never by its name: JPEG
// (libjpeg-turbo), PNG (libpng) and GIF (giflib, first frame). Alpha is
// dropped, palettes are expanded and grey is widened to RGB. The picture's
// size is read from its header and checked against MAX_PIXELS and MAX_SIDE
// before any pixel buffer is allocated, which defuses decompression bombs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::services::image {

inline constexpr std::int64_t MAX_PIXELS = 100'000'000;
inline constexpr int MAX_SIDE = 30'000;

// Storage for decoded pixels. Growing it leaves the new bytes as they are
// (every decoder writes each byte anyway). Large buffers are asked for in
// huge pages where the system offers them (18 page faults for a
// 12-megapixel photo instead of 9,000), and the last one freed, up to
// 48 MiB, is kept for the next picture.
template <class T>
struct PixelAllocator {
  using value_type = T;
  PixelAllocator() = default;
  template <class U>
  PixelAllocator(const PixelAllocator<U>&) noexcept {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  bool operator==(const PixelAllocator&) const noexcept { return true; }
};

using Pixels = std::vector<std::uint8_t, PixelAllocator<std::uint8_t>>;

// Rows top to bottom, 3 bytes (R, G, B) per pixel, no padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  Pixels pixels;
};

// A picture that cannot be decoded. kind() is a short name of the failure:
// "not_found", "unreadable", "unknown_format", "too_large" or "corrupt".
class ImageError : public std::runtime_error {
 public:
  ImageError(std::string kind, const std::string& detail)
      : std::runtime_error(detail), kind_(std::move(kind)) {}
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

enum class ImageFormat { unknown, jpeg, png, gif };

ImageFormat sniff_format(std::span<const std::uint8_t> head);

RgbImage decode_image(std::span<const std::uint8_t> data);
RgbImage decode_image_file(const std::filesystem::path& path);

}  // namespace ombrix::services::image
