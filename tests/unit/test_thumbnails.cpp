// Thumbnails: the Exif orientation and its turns, the copy's size, the JPEG
// reduced while it is decoded, the copy made and kept by the service (made
// again for a newer source, a neutral tile for what cannot be decoded), the
// bound on requests waiting, and the start-up sweep.
#include "services/image_decoder.hpp"
#include "services/picture_orientation.hpp"
#include "services/thumbnails.hpp"

#include "core/async.hpp"
#include "png_rows.hpp"
#include "temp_database.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

using namespace ombrix;
using services::ThumbnailService;
namespace image = services::image;
namespace thumbnail = services::thumbnail;
namespace fs = std::filesystem;

namespace {

struct Rgb {
  int r, g, b;
};

image::RgbImage picture(int w, int h, const std::function<Rgb(int, int)>& at) {
  image::RgbImage img;
  img.width = w;
  img.height = h;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb c = at(x, y);
      img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
                                           static_cast<std::uint8_t>(c.b)});
    }
  return img;
}

// An APP1 Exif block holding one orientation entry, in either byte order;
// `type` and `value` may be wrong on purpose.
std::string exif_block(int orientation, bool little, unsigned type = 3) {
  auto u16 = [&](unsigned v) {
    return little ? std::string{char(v & 0xFF), char(v >> 8)} : std::string{char(v >> 8), char(v & 0xFF)};
  };
  auto u32 = [&](std::uint32_t v) { return little ? u16(v & 0xFFFF) + u16(v >> 16) : u16(v >> 16) + u16(v & 0xFFFF); };
  std::string tiff = (little ? std::string("II") : std::string("MM")) + u16(42) + u32(8);
  tiff += u16(1) + u16(0x0112) + u16(type) + u32(1) + u16(static_cast<unsigned>(orientation)) + u16(0) + u32(0);
  std::string body = std::string("Exif\0\0", 6) + tiff;
  const std::size_t len = body.size() + 2;
  return std::string{char(0xFF), char(0xE1), char(len >> 8), char(len & 0xFF)} + body;
}

// The JPEG of a picture with an Exif block put right after its SOI.
std::string jpeg_with(const image::RgbImage& img, const std::string& app1) {
  std::string jpeg = thumbnail::encode_jpeg(img, 95);
  return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Rgb pixel(const image::RgbImage& img, int x, int y) {
  const std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 3;
  return {p[0], p[1], p[2]};
}

bool close_to(Rgb a, Rgb b, int tolerance = 24) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

constexpr Rgb kRed{220, 30, 30}, kBlue{30, 30, 220};

// A PNG too large to hold in the test, written row by row: red on the left
// half, blue on the right.
void write_large_png(const fs::path& path, int w, int h) {
  const image::RgbImage row = picture(w, 1, [w](int x, int) { return x < w / 2 ? kRed : kBlue; });
  test::write_png_of_rows(path, w, h, row.pixels.data());
}

}  // namespace

// Each orientation: the stored corner that is seen at the top left and at
// the top right, and the size as seen.
TEST(PictureOrientation, EachOfTheEightTurnsShowsTheRightCorners) {
  const int w = 3, h = 2;  // each pixel tells its own position
  const image::RgbImage stored = picture(w, h, [](int x, int y) { return Rgb{x * 40, y * 40, 7}; });
  struct Case {
    int orientation;
    int seen_w, seen_h;
    int tl_x, tl_y;  // stored pixel seen at the top left
    int tr_x, tr_y;  // ... and at the top right
  };
  const Case cases[] = {
      {1, 3, 2, 0, 0, 2, 0}, {2, 3, 2, 2, 0, 0, 0}, {3, 3, 2, 2, 1, 0, 1}, {4, 3, 2, 0, 1, 2, 1},
      {5, 2, 3, 0, 0, 0, 1}, {6, 2, 3, 0, 1, 0, 0}, {7, 2, 3, 2, 1, 2, 0}, {8, 2, 3, 2, 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const image::RgbImage seen = image::apply_orientation(stored, c.orientation);
    ASSERT_EQ(seen.width, c.seen_w);
    ASSERT_EQ(seen.height, c.seen_h);
    EXPECT_EQ(pixel(seen, 0, 0).r, c.tl_x * 40);
    EXPECT_EQ(pixel(seen, 0, 0).g, c.tl_y * 40);
    EXPECT_EQ(pixel(seen, seen.width - 1, 0).r, c.tr_x * 40);
    EXPECT_EQ(pixel(seen, seen.width - 1, 0).g, c.tr_y * 40);
  }
}

TEST(PictureOrientation, ReadsTheTagOfTheExifBlockAndNothingElse) {
  const image::RgbImage img = picture(16, 8, [](int, int) { return kRed; });
  const std::string plain = thumbnail::encode_jpeg(img, 90);
  std::string truncated = exif_block(6, true);
  truncated.resize(truncated.size() - 6);
  truncated[3] = static_cast<char>(truncated.size() - 2);  // a length that fits, an entry cut short
  struct Case {
    const char* name;
    std::string jpeg;
    int expected;
  };
  const Case cases[] = {
      {"no Exif", plain, 1},
      {"little-endian 6", jpeg_with(img, exif_block(6, true)), 6},
      {"big-endian 8", jpeg_with(img, exif_block(8, false)), 8},
      {"value out of range", jpeg_with(img, exif_block(9, true)), 1},
      {"not a SHORT", jpeg_with(img, exif_block(6, true, 4)), 1},
      {"entry cut short", jpeg_with(img, truncated), 1},
      {"not a JPEG", std::string("\x89PNG\r\n\x1a\n", 8) + exif_block(6, true), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image::jpeg_orientation(bytes_of(c.jpeg)), c.expected);
  }
}

TEST(Thumbnails, SizeKeepsTheProportionsNeverEnlargesAndCapsTallPictures) {
  struct Case {
    int w, h, width;
    int out_w, out_h;
  };
  const Case cases[] = {
      {4000, 3000, 480, 480, 360},  {3000, 4000, 240, 240, 320}, {300, 200, 480, 300, 200},
      {1000, 10000, 240, 48, 480},  {1, 1, 960, 1, 1},           {10000, 10, 240, 240, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.width));
    const auto d = thumbnail::size_for(c.w, c.h, c.width);
    EXPECT_EQ(d.width, c.out_w);
    EXPECT_EQ(d.height, c.out_h);
  }
}

TEST(Thumbnails, RenditionBoundsTheLongestSideAndNeverEnlarges) {
  struct Case {
    int w, h;
    int out_w, out_h;
  };
  const Case cases[] = {
      {7200, 5000, 2560, 1778}, {5000, 7200, 1778, 2560}, {2560, 1440, 2560, 1440}, {1920, 1080, 1920, 1080},
      {4000, 4000, 2560, 2560}, {30000, 10, 2560, 1},     {1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto d = thumbnail::bounded_size(c.w, c.h, ThumbnailService::RENDITION);
    EXPECT_EQ(d.width, c.out_w);
    EXPECT_EQ(d.height, c.out_h);
  }
}

// The big screen's photos as guests' phones send them: each rendition's
// making must fit the picture budget of one decoding.
TEST(Thumbnails, RenditionOfBigPicturesFitsOnePicturesMemory) {
  test_support::TempFolder dir;
  write(dir.path() / "big.jpg", thumbnail::encode_jpeg(picture(7200, 5000, [](int x, int) {
                                                          return x < 3600 ? kRed : kBlue;
                                                        }), 80));
  write_large_png(dir.path() / "big.png", 7360, 4912);  // 36 megapixels
  for (const char* name : {"big.jpg", "big.png"}) {
    SCOPED_TRACE(name);
    const thumbnail::Plan p = thumbnail::plan(dir.path() / name, ThumbnailService::RENDITION);
    ASSERT_EQ(p.kind, thumbnail::Plan::Kind::picture);
    EXPECT_EQ(std::max(p.out.width, p.out.height), 2560);
    EXPECT_GT(p.bytes, 0u);
    EXPECT_LE(p.bytes, image::MAX_PICTURE_BYTES);
  }
}

// A JPEG asked smaller is decoded by libjpeg's largest factor that still
// covers the size asked, for a fraction of the memory.
TEST(Thumbnails, JpegIsReducedWhileDecoded) {
  test_support::TempFolder dir;
  write(dir.path() / "p.jpg", thumbnail::encode_jpeg(picture(800, 600, [](int, int) { return kBlue; }), 90));
  const auto full = image::decode_need(dir.path() / "p.jpg");
  const auto reduced = image::decode_need(dir.path() / "p.jpg", {150, 100});
  EXPECT_EQ(full.width, 800);
  EXPECT_EQ(reduced.width, 200);  // 1/4: 1/8 would give 100 x 75
  EXPECT_EQ(reduced.height, 150);
  EXPECT_LT(reduced.bytes, full.bytes / 2);
  const image::RgbImage img = image::decode_image_file(dir.path() / "p.jpg", reduced.bytes, {150, 100});
  EXPECT_EQ(img.width, 200);
  EXPECT_EQ(img.height, 150);
  EXPECT_TRUE(close_to(pixel(img, 100, 75), kBlue));
}

namespace {

struct Served {
  ThumbnailService::Result result;
  image::RgbImage picture;  // the copy, decoded
};

class ThumbnailServiceTest : public ::testing::Test {
 protected:
  test_support::TempFolder root;
  fs::path uploads = root.path() / "uploads";
  fs::path system = root.path() / "system";
  ByteBudget budget{std::size_t{256} << 20};
  ThumbnailService service{uploads, system, budget};

  void SetUp() override { fs::create_directories(uploads); }

  Served get(const std::string& name, int width) {
    IoContext loop;
    Served out;
    spawn_detached(loop, [&]() -> Task<void> { out.result = co_await service.get(name, width); });
    loop.run();
    if (out.result.kind == ThumbnailService::Result::Kind::stored)
      out.picture = image::decode_image_file(service.folder() / out.result.name);
    return out;
  }
};

}  // namespace

// A phone photo stored sideways (orientation 6): the copy is upright, the
// stored left half (red) on top.
TEST_F(ThumbnailServiceTest, PhotoCopyIsUprightAndSmall) {
  const image::RgbImage sideways = picture(1600, 1200, [](int x, int) { return x < 800 ? kRed : kBlue; });
  write(uploads / "a.jpg", jpeg_with(sideways, exif_block(6, true)));
  const Served s = get("a.jpg", 240);
  ASSERT_EQ(s.result.kind, ThumbnailService::Result::Kind::stored);
  EXPECT_EQ(s.result.name, "a.jpg.240.jpg");
  EXPECT_EQ(s.picture.width, 240);
  EXPECT_EQ(s.picture.height, 320);
  EXPECT_TRUE(close_to(pixel(s.picture, 120, 40), kRed));
  EXPECT_TRUE(close_to(pixel(s.picture, 120, 280), kBlue));
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_GT(budget.peak(), 0u);
}

// Kept while it is newer than its source; a newer source (a restored file
// of the same name) is copied again.
TEST_F(ThumbnailServiceTest, CopyIsKeptUntilTheSourceIsNewer) {
  write(uploads / "b.jpg", thumbnail::encode_jpeg(picture(640, 480, [](int, int) { return kRed; }), 90));
  ASSERT_EQ(get("b.jpg", 480).result.kind, ThumbnailService::Result::Kind::stored);
  const fs::path copy = service.folder() / "b.jpg.480.jpg";
  // The copy's time to the system's precision (std::filesystem keeps whole
  // seconds on Windows).
  auto copy_time = [&copy] {
    std::error_code ec;
    return platform::path_info(copy, ec).modified_ns;
  };
  const std::int64_t made = copy_time();
  const Served second = get("b.jpg", 480);
  ASSERT_EQ(second.result.kind, ThumbnailService::Result::Kind::stored);
  EXPECT_TRUE(close_to(pixel(second.picture, 5, 5), kRed));
  EXPECT_EQ(copy_time(), made);  // served as it was

  write(uploads / "b.jpg", thumbnail::encode_jpeg(picture(640, 480, [](int, int) { return kBlue; }), 90));
  fs::last_write_time(uploads / "b.jpg", fs::last_write_time(copy) + std::chrono::seconds(5));
  const Served again = get("b.jpg", 480);
  ASSERT_EQ(again.result.kind, ThumbnailService::Result::Kind::stored);
  EXPECT_TRUE(close_to(pixel(again.picture, 5, 5), kBlue));
  EXPECT_GT(copy_time(), made);
}

TEST_F(ThumbnailServiceTest, WhatCannotBeDecodedGetsTheNeutralTileAndWhatIsNotThereNothing) {
  write(uploads / "broken.jpg", std::string("\xFF\xD8\xFF\xE0 not really a picture", 26));
  write(uploads / "clip.mp4", "no video in here");
  const Served broken = get("broken.jpg", 480);
  ASSERT_EQ(broken.result.kind, ThumbnailService::Result::Kind::stored);
  EXPECT_EQ(broken.picture.width, 480);
  EXPECT_EQ(broken.picture.height, 360);  // a 4:3 tile
  const Served clip = get("clip.mp4", 240);
  ASSERT_EQ(clip.result.kind, ThumbnailService::Result::Kind::stored);
  EXPECT_EQ(clip.picture.height, 135);  // 16:9, with a play sign in the middle
  EXPECT_GT(pixel(clip.picture, 125, 67).r, 150);
  EXPECT_LT(pixel(clip.picture, 10, 10).r, 80);

  using Kind = ThumbnailService::Result::Kind;
  fs::create_directories(uploads / "folder");
  const bool linked = test_support::make_link(uploads / "broken.jpg", uploads / "link.jpg");
  for (auto [name, width] : std::vector<std::pair<std::string, int>>{
           {"absent.jpg", 240}, {"broken.jpg", 500}, {"../uploads/broken.jpg", 240}, {".hidden", 240},
           {"folder", 240}, {"link.jpg", 240}, {"", 240}}) {
    SCOPED_TRACE(name);
    if (name == "link.jpg" && !linked) continue;
    EXPECT_EQ(get(name, width).result.kind, Kind::missing);
  }
}

// Two copies made at once and MAX_WAITING requests waiting: the requests
// beyond are told to come back, and every other one gets its copy.
TEST_F(ThumbnailServiceTest, RequestsBeyondThoseWaitingAreToldToComeBack) {
  const std::size_t n = ThumbnailService::MAX_MAKING + ThumbnailService::MAX_WAITING + 4;
  const std::string small = thumbnail::encode_jpeg(picture(32, 24, [](int, int) { return kRed; }), 80);
  for (std::size_t i = 0; i < n; ++i) write(uploads / ("p" + std::to_string(i) + ".jpg"), small);
  IoContext loop;
  std::vector<ThumbnailService::Result> results(n);
  for (std::size_t i = 0; i < n; ++i)
    spawn_detached(loop, [&, i]() -> Task<void> { results[i] = co_await service.get("p" + std::to_string(i) + ".jpg", 240); });
  loop.run();
  std::size_t stored = 0, busy = 0;
  for (const auto& r : results) {
    stored += r.kind == ThumbnailService::Result::Kind::stored;
    busy += r.kind == ThumbnailService::Result::Kind::busy;
  }
  EXPECT_EQ(busy, 4u);
  EXPECT_EQ(stored, n - 4);
}

TEST_F(ThumbnailServiceTest, SweepRemovesHalfWrittenCopiesAndThoseOfGoneSources) {
  write(uploads / "kept.jpg", thumbnail::encode_jpeg(picture(32, 24, [](int, int) { return kRed; }), 80));
  ASSERT_EQ(get("kept.jpg", 240).result.kind, ThumbnailService::Result::Kind::stored);
  write(service.folder() / ".tmp-1234.jpg", "half");
  write(service.folder() / "gone.jpg.240.jpg", "old");
  write(service.folder() / "notes.txt", "left alone");
  EXPECT_EQ(service.sweep(), 2u);
  EXPECT_TRUE(fs::exists(service.folder() / "kept.jpg.240.jpg"));
  EXPECT_TRUE(fs::exists(service.folder() / "notes.txt"));
  EXPECT_FALSE(fs::exists(service.folder() / "gone.jpg.240.jpg"));
  // the whole folder may go: the next request makes it again
  fs::remove_all(service.folder());
  EXPECT_EQ(get("kept.jpg", 480).result.kind, ThumbnailService::Result::Kind::stored);
}

// A sideways phone photo larger than the big screen's copy: upright, its
// longest side 2560, made within the picture budget. What is no larger, and
// a GIF (its animation), is given as it is stored.
TEST_F(ThumbnailServiceTest, RenditionIsUprightAndBoundedOrTheOriginal) {
  const image::RgbImage sideways = picture(3000, 2000, [](int x, int) { return x < 1500 ? kRed : kBlue; });
  write(uploads / "big.jpg", jpeg_with(sideways, exif_block(6, true)));
  const Served s = get("big.jpg", ThumbnailService::RENDITION);
  ASSERT_EQ(s.result.kind, ThumbnailService::Result::Kind::stored);
  EXPECT_EQ(s.result.name, "big.jpg.2560.jpg");
  EXPECT_EQ(s.picture.width, 1707);
  EXPECT_EQ(s.picture.height, 2560);
  EXPECT_TRUE(close_to(pixel(s.picture, 850, 100), kRed));
  EXPECT_TRUE(close_to(pixel(s.picture, 850, 2400), kBlue));
  EXPECT_LE(budget.peak(), image::MAX_PICTURE_BYTES);
  EXPECT_EQ(budget.in_use(), 0u);

  write(uploads / "small.jpg", thumbnail::encode_jpeg(picture(1600, 1200, [](int, int) { return kBlue; }), 90));
  write(uploads / "flat.gif", std::string("GIF89a\x10\x00\x10\x00\x00\x00\x00;", 14));
  for (const char* name : {"small.jpg", "flat.gif"}) {
    SCOPED_TRACE(name);
    const Served o = get(name, ThumbnailService::RENDITION);
    EXPECT_EQ(o.result.kind, ThumbnailService::Result::Kind::original);
    EXPECT_EQ(o.result.name, name);
  }
  EXPECT_FALSE(fs::exists(service.folder() / "small.jpg.2560.jpg"));
}
