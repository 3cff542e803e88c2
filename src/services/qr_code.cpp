/*
 * Encodes a text with libqrencode and writes it through libpng as an 8-bit grey PNG straight into
 * a string, one pixel row at a time, so the uncompressed picture is never held whole.
 */
#include "services/qr_code.hpp"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <vector>

namespace ombrix::services {

namespace {

void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void no_flush(png_structp) {}

}  // namespace

std::optional<std::string> qr_png(const std::string& text, int module_pixels, int border_modules) {
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, /*casesensitive=*/1), QRcode_free);
  if (!code) return std::nullopt;

  const int modules = code->width;
  const int side = (modules + 2 * border_modules) * module_pixels;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this setjmp, which then returns non-zero: a failure
  // in the writing calls below ends here, frees both structs and gives nothing.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, append_to_string, no_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(side));
  for (int y = 0; y < side; ++y) {
    const int my = y / module_pixels - border_modules;
    for (int x = 0; x < side; ++x) {
      const int mx = x / module_pixels - border_modules;
      // With the defaults, a 21-module code has side 250: pixels 0 to 19 map to -2 and -1, the
      // border, and pixel 20 to module 0. Only bit 0 of a libqrencode byte is the colour.
      bool dark = mx >= 0 && my >= 0 && mx < modules && my < modules && (code->data[my * modules + mx] & 1);
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace ombrix::services
