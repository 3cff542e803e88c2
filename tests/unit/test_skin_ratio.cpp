// Picture check: decoding by content, the skin ratio on the resized sample,
// and the image decision. Fixtures are encoded here with the same libraries.
#include "services/moderation_service.hpp"
#include "services/image_decoder.hpp"
#include "services/image_resize.hpp"
#include "services/picture_reduction.hpp"
#include "services/skin_ratio.hpp"
#include "png_rows.hpp"

#include "core/async.hpp"
#include "temp_database.hpp"

#include <gif_lib.h>
#include <png.h>
#include <stb_image_resize.h>
#include <turbojpeg.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

using namespace ombrix;
using services::ModerationResult;
using services::ModerationSettings;
using services::moderation_service;
namespace image = services::image;

namespace {

// Components are held in the byte order the encoders below expect, so a value can be appended to a
// TJPF_RGB or PNG row as it is.
struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kSkin{224, 172, 140};  // Cb ~ 103, Cr ~ 157
// White, grey and black all have both chroma values at the neutral 128. That is one step over the
// upper blue bound 127 and under the lower red bound 133, so none of them counts as skin.
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGrey{128, 128, 128};
constexpr Rgb kBlack{0, 0, 0};

using PixelFn = std::function<Rgb(int x, int y)>;
// The colour is captured by value, so the returned function stays valid after the argument is
// gone.
PixelFn uniform(Rgb c) {
  return [c](int, int) { return c; };
}

// Builds tightly packed rows from top to bottom, with no padding at row ends; callers rely on this
// when they pass a pitch or stride of zero. The alpha value is used only when channels is 4.
image::Pixels rgb_pixels(int w, int h, const PixelFn& at, int channels = 3, std::uint8_t alpha = 0) {
  image::Pixels px;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb c = at(x, y);
      px.insert(px.end(), {c.r, c.g, c.b});
      if (channels == 4) px.push_back(alpha);
    }
  return px;
}

// Binary mode keeps the encoded bytes exactly as given. A size of zero leaves an empty file, which
// the damaged-file test uses.
void write_file(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Compresses in memory so that tests can cut or alter the bytes before they reach a file. The
// defaults, quality 100 without chroma subsampling, keep a flat colour close enough to its source
// for every pixel to stay inside the skin bounds.
std::vector<std::uint8_t> jpeg_bytes(int w, int h, const PixelFn& at, int quality = 100, int subsamp = TJSAMP_444,
                                     int format = TJPF_RGB) {
  image::Pixels src;
  // Four bytes per pixel are needed here, so rgb_pixels cannot be used. In inverted storage a
  // black channel of 255 means no black ink, and kSkin becomes 224, 172, 140, 255.
  if (format == TJPF_CMYK) {
    // inks stored inverted, as CMYK JPEG files keep them: the colour itself
    for (int i = 0; i < w * h; ++i) {
      Rgb c = at(i % w, i / w);
      src.insert(src.end(), {c.r, c.g, c.b, 255});
    }
  } else {
    src = rgb_pixels(w, h, at);
  }
  tjhandle tj = tjInitCompress();
  // A null buffer with size zero makes TurboJPEG allocate the output itself, so it has to be
  // released with tjFree and not with free or delete.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, src.data(), w, 0, h, format, &out, &size, subsamp, quality, 0);
  // An ASSERT macro returns without a value and so does not compile in a function that returns a
  // vector; EXPECT is used instead.
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  // The bytes are copied out before tjFree releases the library's buffer.
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

void write_jpeg(const std::filesystem::path& path, int w, int h, const PixelFn& at, int format = TJPF_RGB) {
  auto bytes = jpeg_bytes(w, h, at, 100, TJSAMP_444, format);
  write_file(path, bytes.data(), bytes.size());
}

// Selects colour type and bit depth together. The rgba and palette kinds are written fully
// transparent, and gray16 takes only the red component of each colour.
enum class PngKind { rgb, rgba, palette, gray16 };

// The encoders write into memory, then the file is written whole (a path
// of any text on every system).
void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

void write_png(const std::filesystem::path& path, int w, int h, const PixelFn& at, PngKind kind,
               bool interlaced = false) {
  std::string encoded;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &encoded,
      [](png_structp p, png_bytep bytes, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(bytes), n);
      },
      [](png_structp) {});
  int color = kind == PngKind::rgb       ? PNG_COLOR_TYPE_RGB
              : kind == PngKind::rgba    ? PNG_COLOR_TYPE_RGBA
              : kind == PngKind::palette ? PNG_COLOR_TYPE_PALETTE
                                         : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), kind == PngKind::gray16 ? 16 : 8,
               color, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette;
  image::Pixels data;
  if (kind == PngKind::palette) {
    // every colour of the picture gets an entry, all fully transparent
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        Rgb c = at(x, y);
        size_t i = 0;
        while (i < palette.size() &&
               !(palette[i].red == c.r && palette[i].green == c.g && palette[i].blue == c.b))
          ++i;
        if (i == palette.size()) palette.push_back(png_color{c.r, c.g, c.b});
        data.push_back(static_cast<std::uint8_t>(i));
      }
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    std::vector<png_byte> trns(palette.size(), 0);
    png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  } else if (kind == PngKind::gray16) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) data.insert(data.end(), {at(x, y).r, 0});
  } else {
    data = rgb_pixels(w, h, at, kind == PngKind::rgba ? 4 : 3, 0);  // alpha 0: hidden, yet analysed
  }
  png_write_info(png, info);
  size_t stride = data.size() / static_cast<size_t>(h);
  std::vector<png_bytep> rows;
  for (int y = 0; y < h; ++y) rows.push_back(data.data() + static_cast<size_t>(y) * stride);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  write_bytes(path, encoded);
}

// A GIF with a two-colour palette: index 0 the background, 1 the picture.
// The frame may be smaller than the logical screen.
void write_gif(const std::filesystem::path& path, int screen_w, int screen_h, Rgb background, Rgb colour,
               int frame_w, int frame_h, bool interlaced = false) {
  int err = 0;
  std::string encoded;
  GifFileType* gif = EGifOpen(
      &encoded,
      [](GifFileType* g, const GifByteType* bytes, int n) {
        static_cast<std::string*>(g->UserData)
            ->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
        return n;
      },
      &err);
  ASSERT_NE(gif, nullptr);
  GifColorType colors[2] = {{background.r, background.g, background.b}, {colour.r, colour.g, colour.b}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, frame_w, frame_h, interlaced, nullptr);
  std::vector<GifPixelType> line(static_cast<size_t>(frame_w), 1);
  for (int y = 0; y < frame_h; ++y) EGifPutLine(gif, line.data(), frame_w);
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  write_bytes(path, encoded);
}

// A PNG too large to hold in the test, written row by row (skin on the left
// `skin_columns`, white beyond).
void write_large_png(const std::filesystem::path& path, int w, int h, int skin_columns) {
  const image::Pixels row = rgb_pixels(w, 1, [skin_columns](int x, int) { return x < skin_columns ? kSkin : kWhite; });
  test::write_png_of_rows(path, w, h, row.data());
}

// Sets only the mode and the approval switch; the thresholds and the other switches keep the
// defaults of ModerationSettings.
ModerationSettings image_settings(const char* mode, bool approve = false) {
  ModerationSettings s;
  s.mode = mode;
  s.auto_approve_safe = approve;
  return s;
}

}  // namespace

// Sends one flat picture per encoder variant through the decoder and then the ratio, so a wrong
// channel order, row order or palette lookup in one format shows up under that file's name.
TEST(SkinRatioTest, UniformPicturesInEveryFormat) {
  test_support::TempFolder dir;
  struct Fixture {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    double ratio;
  };
  // Expected ratios are pixel counts: quarter.gif has 64 x 12 = 768 skin pixels on a screen of 64
  // x 48 = 3072, which gives 0.25.
  const Fixture fixtures[] = {
      {"skin.jpg", [](auto& p) { write_jpeg(p, 64, 48, uniform(kSkin)); }, 1.0},
      {"skin-cmyk.jpg", [](auto& p) { write_jpeg(p, 64, 48, uniform(kSkin), TJPF_CMYK); }, 1.0},
      {"skin-rgb.png", [](auto& p) { write_png(p, 64, 48, uniform(kSkin), PngKind::rgb); }, 1.0},
      {"skin-rgba.png", [](auto& p) { write_png(p, 64, 48, uniform(kSkin), PngKind::rgba); }, 1.0},
      {"skin-palette.png", [](auto& p) { write_png(p, 64, 48, uniform(kSkin), PngKind::palette); }, 1.0},
      {"skin-interlaced.png", [](auto& p) { write_png(p, 64, 48, uniform(kSkin), PngKind::rgb, true); }, 1.0},
      {"skin.gif", [](auto& p) { write_gif(p, 64, 48, kBlack, kSkin, 64, 48); }, 1.0},
      {"skin-interlaced.gif", [](auto& p) { write_gif(p, 64, 48, kBlack, kSkin, 64, 48, true); }, 1.0},
      // a frame covering the upper quarter of a white screen
      {"quarter.gif", [](auto& p) { write_gif(p, 64, 48, kWhite, kSkin, 64, 12); }, 0.25},
      {"white.jpg", [](auto& p) { write_jpeg(p, 64, 48, uniform(kWhite)); }, 0.0},
      {"grey16.png", [](auto& p) { write_png(p, 64, 48, uniform(kGrey), PngKind::gray16); }, 0.0},
      {"black.gif", [](auto& p) { write_gif(p, 64, 48, kBlack, kBlack, 64, 48); }, 0.0},
  };
  for (const Fixture& f : fixtures) {
    auto path = dir.path() / f.name;
    f.write(path);
    image::RgbImage picture = image::decode_image_file(path);
    // For a GIF these are the dimensions of the logical screen, not of the frame: quarter.gif must
    // come out 48 high although its frame has 12 rows.
    EXPECT_EQ(picture.width, 64) << f.name;
    EXPECT_EQ(picture.height, 48) << f.name;
    // Exact comparison works because 0, 0.25 and 1 have exact double values and a picture 64 wide
    // is counted without resizing.
    EXPECT_EQ(moderation_service._skin_ratio(picture), f.ratio) << f.name;
  }
}

// Each file carries the extension of another format. Choosing the decoder by extension would end
// in an image error and not in the ratio of 1.000 expected here.
TEST(SkinRatioTest, FormatComesFromTheContentNotTheName) {
  test_support::TempFolder dir;
  write_png(dir.path() / "photo.jpg", 8, 8, uniform(kSkin), PngKind::rgb);
  write_jpeg(dir.path() / "photo.gif", 8, 8, uniform(kSkin));
  for (const char* name : {"photo.jpg", "photo.gif"}) {
    ModerationResult r = moderation_service.moderate_image_blocking(dir.path() / name, "image", image_settings("log"));
    EXPECT_EQ(r, (ModerationResult{"rejected", 1.0, {"skin_ratio:1.000"}})) << name;
  }
}

TEST(SkinRatioTest, ChromaRoundsToNearestAndBoundsAreIncluded) {
  EXPECT_EQ(image::chroma_of(224, 172, 140).cb, 103);
  EXPECT_EQ(image::chroma_of(224, 172, 140).cr, 157);
  // full range: white and black sit at the neutral 128; pure blue reaches 255
  EXPECT_EQ(image::chroma_of(255, 255, 255).cr, 128);
  EXPECT_EQ(image::chroma_of(0, 0, 0).cb, 128);
  // The formula gives 128 + 0.5 x 255 = 255.5, which rounds to 256, so this value also needs the
  // clamp to fit a byte.
  EXPECT_EQ(image::chroma_of(0, 0, 255).cb, 255);
  auto nearest = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 0L, 255L)); };
  int on_bound = 0;
  for (int r = 0; r < 256; r += 1)
    for (int g = 0; g < 256; g += 3)
      for (int b = 0; b < 256; b += 3) {
        const auto R = static_cast<std::uint8_t>(r), G = static_cast<std::uint8_t>(g), B = static_cast<std::uint8_t>(b);
        const image::Chroma c = image::chroma_of(R, G, B);
        // ASSERT ends the test at the first wrong colour; EXPECT could print a failure for each of
        // the colours in the loop.
        ASSERT_EQ(c.cb, nearest(128.0 - 0.168736 * r - 0.331264 * g + 0.5 * b));
        ASSERT_EQ(c.cr, nearest(128.0 + 0.5 * r - 0.418688 * g - 0.081312 * b));
        const bool inside = c.cb >= 77 && c.cb <= 127 && c.cr >= 133 && c.cr <= 173;
        if (inside && (c.cb == 77 || c.cb == 127 || c.cr == 133 || c.cr == 173)) ++on_bound;
        ASSERT_EQ(image::is_skin(R, G, B), inside);
      }
  EXPECT_GT(on_bound, 0);  // colours right on a bound were met, and counted as skin
}

// The sample keeps the picture's proportions, its height rounded down but at least 1, and a
// picture of 420 columns or fewer keeps its size.
TEST(SkinRatioTest, SampleIsAtMost420Wide) {
  struct SizeCase {
    int w, h, sample_w, sample_h;
  };
  // For 1000 x 10 the height is 10 x 420 / 1000 = 4.2, so 4. For 421 x 1000 it is 997.6, which
  // gives 997 and not 998. For 1000 x 1 it would be 0.42 and is raised to 1.
  for (SizeCase c : {SizeCase{1000, 10, 420, 4}, SizeCase{4000, 3000, 420, 315}, SizeCase{420, 9, 420, 9},
                     SizeCase{7, 3, 7, 3}, SizeCase{1000, 1, 420, 1}, SizeCase{421, 1000, 420, 997}}) {
    image::Size s = image::skin_sample_size(c.w, c.h);
    EXPECT_EQ(s.width, c.sample_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.sample_h) << c.w << "x" << c.h;
  }
  // 1000x10, left 300 columns skin: counted over the 420x4 sample
  image::RgbImage wide{1000, 10, rgb_pixels(1000, 10, [](int x, int) { return x < 300 ? kSkin : kWhite; })};
  double ratio = moderation_service._skin_ratio(wide);
  // The ratio is a count divided by 1680 sample pixels, so multiplying back must give a whole
  // number. An exact 0.3 would be 504 pixels; the tolerance of 0.01 allows about 17 more or fewer,
  // for the blended colours at the edge.
  double skin_pixels = ratio * 420 * 4;
  EXPECT_EQ(skin_pixels, std::round(skin_pixels));
  EXPECT_NEAR(ratio, 0.3, 0.01);
  // up to 420 wide the pixels are counted as they are: one skin pixel of 21
  image::RgbImage small{7, 3, rgb_pixels(7, 3, [](int x, int y) { return x == 3 && y == 1 ? kSkin : kWhite; })};
  EXPECT_EQ(moderation_service._skin_ratio(small), 1.0 / 21.0);
}

TEST(SkinRatioTest, ResizeGivesStbCatmullRomValues) {
  // Our resize must give, value for value, what stb_image_resize gives with
  // the Catmull-Rom filter, clamped edges and linear colour space, including
  // the banded multi-threaded path of large pictures.
  struct SizeCase {
    int w, h;
  };
  std::mt19937 rng(7);
  for (SizeCase c : {SizeCase{1000, 10}, SizeCase{421, 1000}, SizeCase{1237, 911}, SizeCase{500, 1},
                     SizeCase{2000, 2}, SizeCase{30000, 40}, SizeCase{4000, 3000}, SizeCase{3001, 4003}}) {
    image::Size size = image::skin_sample_size(c.w, c.h);
    image::RgbImage picture{c.w, c.h, {}};
    picture.pixels.resize(static_cast<size_t>(c.w) * static_cast<size_t>(c.h) * 3);
    // smooth areas, sharp edges and noise
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        std::uint8_t* p = picture.pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(c.w) + static_cast<size_t>(x)) * 3;
        p[0] = static_cast<std::uint8_t>((x / 7 + y / 5) % 2 ? 240 : 10);
        p[1] = static_cast<std::uint8_t>(x * 255 / c.w);
        p[2] = static_cast<std::uint8_t>(rng());
      }
    image::RgbImage ours = image::resize_bicubic(picture, size.width, size.height);
    // fed row by row, as a picture decoded by rows is, the same values
    image::BicubicReducer reducer(c.w, c.h, size.width, size.height);
    for (int y = 0; y < c.h; ++y) reducer.add_row(picture.pixels.data() + static_cast<size_t>(y) * c.w * 3);
    EXPECT_TRUE(reducer.finish().pixels == ours.pixels) << c.w << "x" << c.h;
    std::vector<std::uint8_t> reference(static_cast<size_t>(size.width) * static_cast<size_t>(size.height) * 3);
    ASSERT_TRUE(stbir_resize_uint8_generic(picture.pixels.data(), c.w, c.h, 0, reference.data(), size.width,
                                           size.height, 0, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                           STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr));
    ASSERT_EQ(ours.width, size.width);
    ASSERT_EQ(ours.height, size.height);
    size_t differing = 0;
    for (size_t i = 0; i < reference.size(); ++i) differing += ours.pixels[i] != reference[i];
    EXPECT_EQ(differing, 0u) << c.w << "x" << c.h << " -> " << size.width << "x" << size.height;
  }
  EXPECT_THROW(image::resize_bicubic(image::RgbImage{10, 10, image::Pixels(300)}, 11, 10),
               std::invalid_argument);
}

// Slight reductions (the big screen's copies) keep the most output rows open
// at once while their sums are taken: the same values, fed whole or by rows.
TEST(SkinRatioTest, SlightReductionsGiveStbValuesWhetherFedWholeOrByRows) {
  struct Case {
    int w, h, out_w, out_h;
  };
  std::mt19937 rng(11);
  for (Case c : {Case{3000, 2000, 2560, 1707}, Case{600, 400, 599, 400}, Case{400, 900, 400, 899},
                 Case{64, 2000, 40, 1999}}) {
    image::RgbImage picture{c.w, c.h, image::Pixels(static_cast<size_t>(c.w) * static_cast<size_t>(c.h) * 3)};
    for (auto& v : picture.pixels) v = static_cast<std::uint8_t>(rng());
    const image::RgbImage ours = image::resize_bicubic(picture, c.out_w, c.out_h);
    image::BicubicReducer reducer(c.w, c.h, c.out_w, c.out_h);
    for (int y = 0; y < c.h; ++y) reducer.add_row(picture.pixels.data() + static_cast<size_t>(y) * c.w * 3);
    EXPECT_TRUE(reducer.finish().pixels == ours.pixels) << c.w << "x" << c.h;
    std::vector<std::uint8_t> reference(static_cast<size_t>(c.out_w) * static_cast<size_t>(c.out_h) * 3);
    ASSERT_TRUE(stbir_resize_uint8_generic(picture.pixels.data(), c.w, c.h, 0, reference.data(), c.out_w, c.out_h, 0,
                                           3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                           STBIR_COLORSPACE_LINEAR, nullptr));
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), ours.pixels.begin())) << c.w << "x" << c.h;
  }
}

// Covers how mode, approval switch, file type and thresholds combine into a status. Both pictures
// are flat, so the scores are exactly 1 and 0.
TEST(ModerationImageTest, Decisions) {
  test_support::TempFolder dir;
  const auto skin = dir.path() / "skin.png";
  const auto white = dir.path() / "white.png";
  write_png(skin, 16, 16, uniform(kSkin), PngKind::rgb);
  write_png(white, 16, 16, uniform(kWhite), PngKind::rgb);
  ModerationSettings reject_all = image_settings("log");
  // With the threshold at zero even a score of 0.0 reaches it, so the unanalysed video below is
  // rejected: a score equal to the threshold counts.
  reject_all.image_reject = 0.0;
  ModerationSettings disabled = image_settings("auto", true);
  // Mode and approval are left at their most permissive, so the pending results show that this
  // switch is looked at before them.
  disabled.image_enabled = false;

  // The filetype text selects the route, not the extension. No clip.mp4 is ever written: a video
  // gets its result without the file being read.
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* filetype;
    ModerationSettings settings;
    ModerationResult expected;
  };
  // A high ratio is rejected in both log and auto, while off keeps the score but leaves the post
  // pending. Approval needs auto mode: white_log has the switch on and still stays pending.
  const Case cases[] = {
      {"skin_log", skin, "image", image_settings("log"), {"rejected", 1.0, {"skin_ratio:1.000"}}},
      {"skin_auto", skin, "image", image_settings("auto", true), {"rejected", 1.0, {"skin_ratio:1.000"}}},
      {"skin_off", skin, "image", image_settings("off"), {"pending", 1.0, {"skin_ratio:1.000"}}},
      {"white_auto", white, "image", image_settings("auto", true), {"approved", 0.0, {"skin_ratio:0.000"}}},
      {"white_log", white, "image", image_settings("log", true), {"pending", 0.0, {"skin_ratio:0.000"}}},
      {"video_auto", dir.path() / "clip.mp4", "video", image_settings("auto", true),
       {"approved", 0.0, {"video:not_analyzed"}}},
      {"video_log", dir.path() / "clip.mp4", "video", image_settings("log", true),
       {"pending", 0.0, {"video:not_analyzed"}}},
      {"video_reject_at_zero", dir.path() / "clip.mp4", "video", reject_all,
       {"rejected", 0.0, {"video:not_analyzed"}}},
      {"disabled_picture", skin, "image", disabled, {"pending", 0.0, {"image:disabled"}}},
      {"disabled_video", dir.path() / "clip.mp4", "video", disabled, {"pending", 0.0, {"image:disabled"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(moderation_service.moderate_image_blocking(c.path, c.filetype, c.settings), c.expected) << c.name;
  }
}

TEST(ModerationImageTest, DamagedFilesArePendingWithTheirKindOfFailure) {
  test_support::TempFolder dir;
  // Returns the path so that the table below can create each file in the same expression that
  // names it.
  auto write = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
    write_file(dir.path() / name, bytes.data(), bytes.size());
    return dir.path() / name;
  };
  const char text[] = "Bonjour, ceci n'est pas une image.";
  // Busy content makes the compressed data far longer than the headers, so cutting the file in
  // half removes picture data and leaves the headers whole.
  std::vector<std::uint8_t> noisy = jpeg_bytes(200, 150, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 7 ^ y * 13), static_cast<std::uint8_t>(x * y),
               static_cast<std::uint8_t>(x + y)};
  }, 90, TJSAMP_420);
  std::vector<std::uint8_t> cut_jpeg(noisy.begin(), noisy.begin() + static_cast<long>(noisy.size() / 2));

  write_png(dir.path() / "whole.png", 50, 50, uniform(kSkin), PngKind::rgb);
  std::ifstream in(dir.path() / "whole.png", std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being read as a function
  // declaration.
  std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The closing IEND chunk takes 12 bytes, so removing 20 also takes the checksum of the last data
  // chunk and the final 4 bytes of its data.
  std::vector<std::uint8_t> cut_png(png.begin(), png.end() - 20);
  // a valid GIF whose screen claims 20000 x 20000 pixels (1.2 GB once decoded)
  write_gif(dir.path() / "bomb.gif", 20000, 20000, kWhite, kSkin, 1, 1);

  struct Case {
    std::filesystem::path path;
    const char* reason;
  };
  // The first two files match no known signature. magic-only.jpg is recognised as a JPEG by its
  // first bytes and fails only afterwards, hence the different reason. A folder is reported like a
  // missing file.
  const Case cases[] = {
      {write("letter.jpg", std::vector<std::uint8_t>(text, text + sizeof text)), "image_error:unknown_format"},
      {write("empty.png", {}), "image_error:unknown_format"},
      {write("cut.jpg", cut_jpeg), "image_error:corrupt"},
      {write("magic-only.jpg", {0xFF, 0xD8, 0xFF}), "image_error:corrupt"},
      {write("cut.png", cut_png), "image_error:corrupt"},
      {dir.path() / "bomb.gif", "image_error:too_large"},
      {dir.path() / "missing.jpg", "image_error:not_found"},
      {dir.path(), "image_error:not_found"},
  };
  for (const Case& c : cases) {
    // These settings approve a picture with ratio 0.0, so a pending result shows that a failed
    // check is not taken for a picture without skin.
    ModerationResult r = moderation_service.moderate_image_blocking(c.path, "image", image_settings("auto", true));
    EXPECT_EQ(r, (ModerationResult{"pending", 0.0, {c.reason}})) << c.path;
  }
  // stray bytes between two segments are only a warning: the picture is checked
  std::vector<std::uint8_t> skin = jpeg_bytes(32, 32, uniform(kSkin));
  // Start marker and APP0 marker take 4 bytes; the next two hold the segment length, high byte
  // first, and count themselves. A usual length of 16 puts the next segment at offset 20.
  const size_t after_app0 = 4 + (size_t{skin[4]} << 8 | skin[5]);
  // None of the inserted bytes is 0xFF, so the decoder cannot take them for the start of a marker.
  skin.insert(skin.begin() + static_cast<long>(after_app0), {0x12, 0x34, 0x56});
  EXPECT_EQ(moderation_service.moderate_image_blocking(write("stray-bytes.jpg", skin), "image", image_settings("log")),
            (ModerationResult{"rejected", 1.0, {"skin_ratio:1.000"}}));
  // The uncut bytes must decode, so the failure of cut.jpg comes from the cut alone.
  EXPECT_NO_THROW(image::decode_image(noisy));
}

TEST(ModerationImageTest, AwaitedOffTheEventLoop) {
  test_support::TempFolder dir;
  const auto skin = dir.path() / "skin.jpg";
  write_jpeg(skin, 600, 400, uniform(kSkin));
  IoContext loop;
  // Both stay empty until their await finishes, so a coroutine that stopped early fails the
  // comparisons below.
  std::optional<ModerationResult> picture, video;
  // The coroutine function itself is handed over (kept alive until done): a
  // lambda called in place would die before its coroutine reads its captures.
  spawn_detached(loop, [&]() -> Task<void> {
    picture = co_await moderation_service.moderate_image(skin, "image", image_settings("log"));
    // This file does not exist, so the awaited route must also answer for a video without opening
    // it.
    video = co_await moderation_service.moderate_image(dir.path() / "none.webm", "video", image_settings("auto", true));
  });
  loop.run();
  EXPECT_EQ(picture, (ModerationResult{"rejected", 1.0, {"skin_ratio:1.000"}}));
  EXPECT_EQ(video, (ModerationResult{"approved", 0.0, {"video:not_analyzed"}}));
}

// Many big pictures checked at once: the decoded pixels held at any moment
// (counted by the pixel allocator) stay within the picture budget, here set
// to two pictures' needs; every picture is still checked.
TEST(ModerationImageTest, PicturesInFlightStayWithinTheMemoryBudget) {
  test_support::TempFolder dir;
  constexpr int kPictures = 8, kSide = 1500;
  // interlaced: decoded whole (the largest need a PNG of this size has)
  for (int i = 0; i < kPictures; ++i)
    write_png(dir.path() / (std::to_string(i) + ".png"), kSide, kSide, uniform(kSkin), PngKind::rgb, true);
  const image::DecodeNeed need = image::decode_need(dir.path() / "0.png");
  EXPECT_EQ(need.width, kSide);
  const std::size_t one = need.bytes + image::skin_sample_bytes(kSide, kSide);
  ByteBudget& budget = services::ModerationService::picture_budget();
  budget.reset(2 * one);
  image::reset_pixel_bytes_peak();
  const std::size_t before = image::pixel_bytes_in_use();

  IoContext loop;
  std::vector<std::optional<ModerationResult>> results(kPictures);
  for (int i = 0; i < kPictures; ++i)
    spawn_detached(loop, [&, i]() -> Task<void> {
      results[static_cast<size_t>(i)] = co_await moderation_service.moderate_image(
          dir.path() / (std::to_string(i) + ".png"), "image", image_settings("log"));
    });
  loop.run();
  const std::size_t reserved_peak = budget.peak();
  budget.reset(services::ModerationService::PICTURE_MEMORY_BUDGET);

  for (const auto& r : results) EXPECT_EQ(r, (ModerationResult{"rejected", 1.0, {"skin_ratio:1.000"}}));
  EXPECT_LE(reserved_peak, 2 * one);
  EXPECT_GE(reserved_peak, one);
  // four workers without the budget: four pictures' pixels at once
  EXPECT_LE(image::pixel_bytes_peak() - before, 2 * one);
  EXPECT_GE(image::pixel_bytes_peak() - before, std::size_t{kSide} * kSide * 3);
}

// What a picture's check needs is read from its header: a progressive JPEG
// also keeps its coefficients; a picture over the whole budget is refused
// before anything is allocated for it.
TEST(ModerationImageTest, PictureOverTheWholeBudgetIsRefusedFromItsHeader) {
  test_support::TempFolder dir;
  const auto baseline = dir.path() / "baseline.jpg", progressive = dir.path() / "progressive.jpg";
  write_jpeg(baseline, 1200, 900, uniform(kSkin));
  {
    // Encoded by hand because jpeg_bytes passes no flags. Size and colour match the baseline file,
    // so the progressive layout accounts for the larger need.
    image::Pixels src = rgb_pixels(1200, 900, uniform(kSkin));
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, src.data(), 1200, 0, 900, TJPF_RGB, &out, &size, TJSAMP_444, 90, TJFLAG_PROGRESSIVE), 0);
    write_file(progressive, out, size);
    tjFree(out);
    tjDestroy(tj);
  }
  const image::DecodeNeed plain = image::decode_need(baseline), layered = image::decode_need(progressive);
  EXPECT_GE(plain.bytes, std::size_t{1200} * 900 * 3);
  // That is 2 bytes per pixel and component: 1200 x 900 x 3 x 2 = 6,480,000 bytes on top of the
  // baseline's need.
  EXPECT_GE(layered.bytes, plain.bytes + std::size_t{1200} * 900 * 3 * 2);  // 64 coefficients of 2 bytes per 8x8 block

  ByteBudget& budget = services::ModerationService::picture_budget();
  // Exactly what the baseline picture needs, so a need equal to the whole budget must still be
  // accepted while the progressive one exceeds it.
  budget.reset(plain.bytes + image::skin_sample_bytes(1200, 900));
  const ModerationResult checked = moderation_service.moderate_image_blocking(baseline, "image", image_settings("log"));
  const ModerationResult refused = moderation_service.moderate_image_blocking(progressive, "image", image_settings("log"));
  budget.reset(services::ModerationService::PICTURE_MEMORY_BUDGET);
  EXPECT_EQ(checked, (ModerationResult{"rejected", 1.0, {"skin_ratio:1.000"}}));
  EXPECT_EQ(refused, (ModerationResult{"pending", 0.0, {"image_error:too_large"}}));
}

// A large picture is decoded no larger than its 420-pixel sample needs: a
// PNG row by row into the reduction, a JPEG reduced by libjpeg. What the
// check holds at its peak (the pixel allocator counts the decoder's and the
// resize's buffers) is a small fraction of the picture decoded whole.
TEST(ModerationImageTest, LargePicturesAreDecodedNoLargerThanTheirSample) {
  test_support::TempFolder dir;
  const auto png = dir.path() / "large.png", jpeg = dir.path() / "large.jpg", gif = dir.path() / "large.gif";
  write_large_png(png, 10000, 10000, 5000);
  write_gif(gif, 8000, 8000, kWhite, kSkin, 8000, 4000);  // the frame covers the upper half
  write_jpeg(jpeg, 4000, 3000, [](int x, int) { return x < 1000 ? kSkin : kWhite; });

  struct Case {
    std::filesystem::path path;
    std::size_t whole;  // the picture's pixels, decoded whole
    double ratio;
  };
  for (const Case& c : {Case{png, std::size_t{10000} * 10000 * 3, 0.5}, Case{jpeg, std::size_t{4000} * 3000 * 3, 0.25},
                        Case{gif, std::size_t{8000} * 8000 * 3, 0.5}}) {
    const image::Size sample = image::skin_sample_size(image::decode_need(c.path).width,
                                                       image::decode_need(c.path).height);
    const std::size_t planned = image::reduced_bytes(c.path, sample.width, sample.height);
    EXPECT_LE(planned, image::MAX_PICTURE_BYTES) << c.path;
    image::reset_pixel_bytes_peak();
    const std::size_t before = image::pixel_bytes_in_use();
    const ModerationResult r = moderation_service.moderate_image_blocking(c.path, "image", image_settings("log"));
    const std::size_t peak = image::pixel_bytes_peak() - before;
    EXPECT_NEAR(r.score, c.ratio, 0.005) << c.path;  // the column where skin ends may go either way
    EXPECT_LE(peak, c.whole / 8) << c.path;
    EXPECT_LE(peak, planned) << c.path;
  }
}

// Reading by rows changes nothing of the ratio: the same sample as the
// picture decoded whole and resized (a GIF's frame drawn at its place on the
// screen). A JPEG reduced by libjpeg stays within a hundredth of it.
TEST(ModerationImageTest, ReducedDecodingKeepsTheRatio) {
  test_support::TempFolder dir;
  const PixelFn pattern = [](int x, int y) {
    return ((x / 37 + y / 23) % 3 == 0) ? kSkin : Rgb{static_cast<std::uint8_t>(x % 256), 90, static_cast<std::uint8_t>(y % 256)};
  };
  const auto png = dir.path() / "pattern.png", jpeg = dir.path() / "pattern.jpg";
  write_png(png, 1237, 911, pattern, PngKind::rgb);
  write_jpeg(jpeg, 2000, 1500, pattern);
  const double png_whole = moderation_service._skin_ratio(image::decode_image_file(png));
  const double jpeg_whole = moderation_service._skin_ratio(image::decode_image_file(jpeg));
  EXPECT_GT(png_whole, 0.2);
  EXPECT_EQ(moderation_service.moderate_image_blocking(png, "image", image_settings("log")).score, png_whole);
  EXPECT_NEAR(moderation_service.moderate_image_blocking(jpeg, "image", image_settings("log")).score, jpeg_whole, 0.01);
  const auto gif = dir.path() / "frame.gif";
  write_gif(gif, 1237, 911, kWhite, kSkin, 1000, 400);
  const double gif_whole = moderation_service._skin_ratio(image::decode_image_file(gif));
  EXPECT_GT(gif_whole, 0.2);
  EXPECT_EQ(moderation_service.moderate_image_blocking(gif, "image", image_settings("log")).score, gif_whole);
}
