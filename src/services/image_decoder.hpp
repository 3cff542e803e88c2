// Decoding of guest pictures into 8-bit RGB.
//
// The format is chosen by the file's first bytes, never by its name: JPEG
// (libjpeg-turbo), PNG (libpng) and GIF (giflib, first frame). Alpha is
// dropped, palettes are expanded and grey is widened to RGB. The picture's
// size is read from its header and checked against MAX_PIXELS and MAX_SIDE
// before any pixel buffer is allocated, which defuses decompression bombs;
// the memory its decoding takes (DecodeNeed) is then checked against the
// caller's allowance, so that a caller can budget pictures in flight.
//
// A file is mapped, not read: the decoders read the pages they need from the
// system's file cache, and a large file costs no memory of the process.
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

// What decoding a picture takes, from its header: its size and the bytes
// allocated for it (the pixels, plus the decoder's own buffers, such as the
// coefficients of a progressive JPEG).
struct DecodeNeed {
  int width = 0;
  int height = 0;
  std::size_t bytes = 0;
};

// Thrown when a picture needs more memory than the decoder was allowed,
// before anything was allocated for its pixels.
class OverAllowance : public std::exception {
 public:
  explicit OverAllowance(DecodeNeed need) : need_(need) {}
  const DecodeNeed& need() const noexcept { return need_; }
  const char* what() const noexcept override { return "picture over its memory allowance"; }

 private:
  DecodeNeed need_;
};

inline constexpr std::size_t NO_LIMIT = static_cast<std::size_t>(-1);

// A picture wanted smaller than it is stored (thumbnails): a JPEG is then
// reduced while it is decoded, by the largest of libjpeg's factors (1/2,
// 1/4, 1/8) that keeps it at least min_width x min_height, which costs a
// fraction of the full decoding's time and memory. Other formats, and an
// empty request, come at their full size.
struct Reduction {
  int min_width = 0;
  int min_height = 0;
};

RgbImage decode_image(std::span<const std::uint8_t> data, std::size_t allowance = NO_LIMIT, Reduction reduction = {});
RgbImage decode_image_file(const std::filesystem::path& path, std::size_t allowance = NO_LIMIT,
                           Reduction reduction = {});
// The need of a file's picture, reading only as far as its header; throws
// the ImageError that decoding it would throw for a file that is not a
// picture or whose header is damaged. Its size is the one the decoding
// with this reduction gives.
DecodeNeed decode_need(const std::filesystem::path& path, Reduction reduction = {});

// What one picture may take to be decoded and reduced, whoever asks for it
// (the skin check, a thumbnail): a picture that would need more is not
// decoded at all.
inline constexpr std::size_t MAX_PICTURE_BYTES = std::size_t{64} << 20;

// Receives a picture row by row, top to bottom.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once the header is read, before any row.
  virtual void start(int width, int height) = 0;
  // Each row in turn: width x 3 bytes (R, G, B), valid during the call.
  virtual void row(const std::uint8_t* pixels) = 0;
};

// Reads a picture row by row into the sink, holding one row of it, for the
// pictures that can be read so: PNG and GIF files without interlacing (an
// interlaced one comes in passes over the whole picture). `allowance` covers
// the decoder's own buffers. Fails as decode_image_file does (OverAllowance
// included); a picture that cannot be read by rows (a JPEG, an interlaced
// PNG or GIF) is refused with std::invalid_argument, from its header.
void decode_rows_file(const std::filesystem::path& path, RowSink& sink, std::size_t allowance = NO_LIMIT);
// What decode_rows_file takes beside the sink, with the picture's size.
DecodeNeed rows_need(const std::filesystem::path& path);

// Bytes held right now, and at most since the last reset, by pixel buffers
// (PixelAllocator) of every thread.
std::size_t pixel_bytes_in_use();
std::size_t pixel_bytes_peak();
void reset_pixel_bytes_peak();

}  // namespace ombrix::services::image
