/*
 * Brings a picture file to an exact size by one of three roads, and tells beforehand what memory
 * that road takes. The estimate and the decoding both ask road_of with the same path and size, so
 * they agree as long as the file does not change in between. A JPEG or a picture decoded whole
 * then passes through resized, while rows go from the decoder through ReducingSink into a
 * BicubicReducer.
 */
#include "services/picture_reduction.hpp"

#include "services/image_resize.hpp"

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

namespace ombrix::services::image {

namespace {

enum class Road { jpeg_scaled, rows, whole };

Road road_of(const std::filesystem::path& path, int width, int height) {
  std::ifstream in(path, std::ios::binary);
  std::uint8_t head[16] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // Spans the bytes really read, so that a shorter file is not judged on the zeros that pad the
  // buffer.
  const std::span<const std::uint8_t> got(head, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  if (sniff_format(got) == ImageFormat::jpeg) return Road::jpeg_scaled;
  try {
    // a picture wanted at its own size is simply decoded
    const DecodeNeed need = rows_need(path);
    if (need.width != width || need.height != height) return Road::rows;
  } catch (const std::invalid_argument&) {
    // interlaced: decoded whole
  }
  return Road::whole;
}

// The resize's memory from a decoded size to the one asked (none when equal).
std::size_t resize_bytes(const DecodeNeed& decoded, int width, int height) {
  if (decoded.width == width && decoded.height == height) return 0;
  return resize_bicubic_bytes(decoded.width, decoded.height, width, height);
}

// Taken by value, so a picture already at the asked size is moved out, not copied.
RgbImage resized(RgbImage img, int width, int height) {
  if (img.width == width && img.height == height) return img;
  return resize_bicubic(img, width, height);
}

// Rows go into the reduction as the decoder gives them.
class ReducingSink final : public RowSink {
 public:
  ReducingSink(int width, int height) : width_(width), height_(height) {}
  void start(int in_width, int in_height) override {
    // The reducer needs the picture's own size, known once decoding begins; row and finish
    // dereference it, so start must come first.
    reducer_.emplace(in_width, in_height, width_, height_);
  }
  void row(const std::uint8_t* pixels) override { reducer_->add_row(pixels); }
  RgbImage finish() { return reducer_->finish(); }

 private:
  int width_, height_;
  std::optional<BicubicReducer> reducer_;
};

}  // namespace

std::size_t reduced_bytes(const std::filesystem::path& path, int width, int height) {
  switch (road_of(path, width, height)) {
    case Road::jpeg_scaled: {
      // A 4000 x 3000 JPEG asked at 1000 x 750 comes out of the 1/4 factor at that very size and
      // adds no resize; asked at 960 x 720 it is decoded at 1000 x 750 and the resize's memory is
      // added.
      const DecodeNeed decoded = decode_need(path, Reduction{width, height});
      return decoded.bytes + resize_bytes(decoded, width, height);
    }
    case Road::rows: {
      const DecodeNeed rows = rows_need(path);
      return rows.bytes + BicubicReducer::bytes(rows.width, rows.height, width, height);
    }
    case Road::whole: break;
  }
  const DecodeNeed decoded = decode_need(path);
  return decoded.bytes + resize_bytes(decoded, width, height);
}

RgbImage decode_reduced_file(const std::filesystem::path& path, int width, int height, std::size_t allowance) {
  switch (road_of(path, width, height)) {
    case Road::jpeg_scaled:
      return resized(decode_image_file(path, allowance, Reduction{width, height}), width, height);
    case Road::rows: {
      ReducingSink sink(width, height);
      decode_rows_file(path, sink, allowance);
      return sink.finish();
    }
    case Road::whole: break;
  }
  return resized(decode_image_file(path, allowance), width, height);
}

}  // namespace ombrix::services::image
