/*
 * Answers a request for a reduced copy from the cache folder when the copy there is at least as
 * recent as its source, and otherwise makes and stores it. The work goes to the blocking pool in
 * two trips: the first reads headers and settles size, orientation and memory, the second decodes,
 * turns, encodes and writes the file. The memory is reserved between the two, so nothing is
 * decoded before its share of the picture budget is granted. A picture or video that cannot be
 * decoded ends as a neutral tile, and a copy that cannot be stored travels in the result itself.
 */
#include "services/thumbnails.hpp"

#include "core/random.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "services/file_manager.hpp"
#include "services/image_resize.hpp"
#include "services/picture_orientation.hpp"
#include "services/picture_reduction.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <optional>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

// temporary_name() writes this prefix and sweep() recognises leftovers by it. flat_name() refuses
// a source with a leading dot, so no finished copy can carry the prefix and be swept as a
// leftover.
constexpr const char* kTempPrefix = ".tmp-";
// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t kMaxSourceName = 255;

// A name of the uploads folder itself: no path, no hidden or work file (a
// ':' would name a drive or a file's stream on Windows).
bool flat_name(std::string_view name) {
  // The explicit length 4 keeps the NUL in the set of refused characters; without it the view
  // would end just before it.
  return !name.empty() && name.size() <= kMaxSourceName && name.front() != '.' &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// A regular file itself (a link is not), with its time.
std::optional<platform::FileInfo> regular_file(const fs::path& path) {
  std::error_code ec;
  const platform::FileInfo info = platform::path_info(path, ec, /*follow_links=*/false);
  // An error reads the same as absence, so callers have one case to handle.
  if (ec || !info.regular) return std::nullopt;
  return info;
}

// The source named by a cache name "<source>.<width>.jpg", or empty.
std::string source_of(const std::string& cache_name) {
  if (cache_name.size() < 5 || cache_name.compare(cache_name.size() - 4, 4, ".jpg") != 0) return {};
  const std::string stem = cache_name.substr(0, cache_name.size() - 4);
  // The last dot is the one before the width, so the source keeps its own dots:
  // "photo.png.480.jpg" gives the stem "photo.png.480" and then "photo.png". "a.jpg" has no second
  // dot and gives an empty source.
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string::npos) return {};
  return stem.substr(0, dot);
}

// A temporary name in the cache folder. Made on the event loop: the random
// source keeps state per thread, which the worker threads would leave behind.
std::string temporary_name() { return kTempPrefix + uuid4() + ".jpg"; }

// Writes the copy under its temporary name, flushes it, then gives it its
// name (replacing an older copy, which a phone may still be receiving).
bool store(const fs::path& folder, const std::string& temp_name, const std::string& name, const std::string& jpeg) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path temp = folder / platform::path_from_utf8(temp_name);
  platform::File out = platform::create_for_writing(temp, ec);
  // Each step runs while ec is still clear, so the rename is reached after a complete write, flush
  // and close, and the final name never leads to partial data.
  if (!ec) platform::write_all(out, jpeg, ec);
  if (!ec) platform::sync(out, ec);
  if (!ec) ec = out.close();
  if (!ec) platform::rename_path(temp, folder / platform::path_from_utf8(name), ec);
  if (!ec) return true;
  // Closed before the removal, which Windows can refuse for an open file. The removal has its own
  // error code because the answer is false either way.
  out.close();
  std::error_code rm;
  platform::remove_path(temp, rm);
  return false;
}

// A tile has no picture to take its proportions from: 16:9 for a video, 4:3 otherwise, so width
// 480 gives 480x270 or 480x360. Its bytes stay 0, and get() then reserves no memory for it.
thumbnail::Plan tile_plan(int width, bool video) {
  thumbnail::Plan p;
  p.kind = thumbnail::Plan::Kind::tile;
  p.play_sign = video;
  p.out = {width, std::max(1, video ? width * 9 / 16 : width * 3 / 4)};
  return p;
}

// The extension is a fallback for files whose content told nothing. The dot is dropped and the
// case lowered first, so ".MP4" is looked up as "mp4".
bool named_as_video(const fs::path& source) {
  std::string ext = platform::path_to_utf8(source.extension());
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return filetype_for_extension(ext) == "video";
}

// Judges by the first 16 bytes, not by the name. A short file passes on just the bytes it has, and
// one that cannot be opened passes none.
image::ImageFormat format_of(const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  std::uint8_t head[16] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  return image::sniff_format({head, static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0))});
}

// The exchange is its own inverse, so plan() uses it both from stored to seen sides and back.
thumbnail::Dimensions stored_side(const thumbnail::Dimensions& seen, int orientation) {
  return image::swaps_sides(orientation) ? thumbnail::Dimensions{seen.height, seen.width} : seen;
}

// Three buffers of three bytes per pixel: a 480x360 copy counts 480 * 360 * 9 = 1,555,200 bytes.
// The casts come before the products so that these are not computed in int.
std::size_t out_bytes(const thumbnail::Dimensions& d) {
  // the copy, its turned copy and the encoder's buffer
  return static_cast<std::size_t>(d.width) * static_cast<std::size_t>(d.height) * 3 * 3;
}

thumbnail::Plan original_plan() {
  thumbnail::Plan p;
  p.kind = thumbnail::Plan::Kind::original;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- making

namespace thumbnail {

// 4000x3000 at width 480 gives 480x360. 1000x5000 at width 240 would be 240x1200, over the limit
// of 480, so the height becomes 480 and the width 96. The final clamp keeps a very flat picture at
// least one pixel high after rounding.
Dimensions size_for(int display_width, int display_height, int width) {
  const int w0 = std::max(1, display_width), h0 = std::max(1, display_height);
  double w = std::min(w0, std::max(1, width));
  double h = w * h0 / w0;
  const double longest = 2.0 * std::max(1, width);
  if (h > longest) {
    h = longest;
    w = h * w0 / h0;
  }
  return Dimensions{std::clamp(static_cast<int>(std::lround(w)), 1, w0),
                    std::clamp(static_cast<int>(std::lround(h)), 1, h0)};
}

// 6000x4000 with longest 2560 is scaled by 0.4267 to 2560x1707. The scale stops at 1, so a smaller
// picture keeps its exact size, which plan() relies on to recognise that no copy is needed.
Dimensions bounded_size(int display_width, int display_height, int longest) {
  const int w0 = std::max(1, display_width), h0 = std::max(1, display_height);
  const double scale = std::min(1.0, static_cast<double>(std::max(1, longest)) / std::max(w0, h0));
  return Dimensions{std::clamp(static_cast<int>(std::lround(w0 * scale)), 1, w0),
                    std::clamp(static_cast<int>(std::lround(h0 * scale)), 1, h0)};
}

Plan plan(const fs::path& source, int width) {
  const bool rendition = width == ThumbnailService::RENDITION;
  const image::ImageFormat format = format_of(source);
  if (rendition && format == image::ImageFormat::gif) return original_plan();
  if (format != image::ImageFormat::unknown) {
    try {
      Plan p;
      p.kind = Plan::Kind::picture;
      const image::DecodeNeed full = image::decode_need(source);
      // Orientation is read for JPEG alone; other formats count as upright.
      p.orientation = format == image::ImageFormat::jpeg ? image::file_orientation(source) : 1;
      const Dimensions stored_full{full.width, full.height};
      // Sizes are chosen as the picture is seen and then converted back for the decoder. Stored
      // 4000x3000 with a quarter turn is seen as 3000x4000; at width 480 the copy is 480x640, so
      // it is decoded at 640x480 and turned afterwards.
      const Dimensions seen_full = stored_side(stored_full, p.orientation);
      p.out = rendition ? bounded_size(seen_full.width, seen_full.height, width)
                        : size_for(seen_full.width, seen_full.height, width);
      if (rendition && p.out.width == seen_full.width && p.out.height == seen_full.height) return original_plan();
      const Dimensions stored = stored_side(p.out, p.orientation);
      p.reduction = {stored.width, stored.height};
      // The reduced picture is all that is left of the decoding when it is
      // turned and encoded: the larger of the two steps is what it takes.
      p.bytes = std::max(image::reduced_bytes(source, stored.width, stored.height), out_bytes(p.out));
      return p;
    } catch (const std::exception&) {
      // not a picture after all, or a damaged one: the page shows what it can of it
      return rendition ? original_plan() : tile_plan(width, false);
    }
  }
  // Reached when the first bytes matched no picture format; a recognised picture has returned
  // above, even a damaged one.
  if (auto video = image::probe_video(source)) {
    Plan p;
    p.kind = Plan::Kind::video;
    p.video = *video;
    p.orientation = video->orientation;
    p.out = rendition ? bounded_size(video->display_width, video->display_height, width)
                      : size_for(video->display_width, video->display_height, width);
    // Added, where a picture takes the larger of two amounts: the probe's memory and the output
    // buffers are counted as held together.
    p.bytes = video->bytes + out_bytes(p.out);
    return p;
  }
  return tile_plan(width, named_as_video(source));
}

std::string make(const fs::path& source, const Plan& plan) {
  try {
    const Dimensions stored = stored_side(plan.out, plan.orientation);
    std::optional<image::RgbImage> pixels;
    if (plan.kind == Plan::Kind::picture) {
      pixels = image::decode_reduced_file(source, stored.width, stored.height, plan.bytes);
    } else if (plan.kind == Plan::Kind::video) {
      pixels = image::video_still(source, plan.video, stored.width, stored.height, ThumbnailService::VIDEO_DEADLINE);
    }
    if (pixels) return encode_jpeg(image::apply_orientation(*pixels, plan.orientation), ThumbnailService::JPEG_QUALITY);
  } catch (const std::exception&) {
    // the neutral tile below
  }
  // A video whose frame could not be had still has the video kind, while a tile planned for a
  // video carries play_sign. Both get the sign, at the size already planned.
  const bool video = plan.kind == Plan::Kind::video || plan.play_sign;
  return encode_jpeg(neutral_tile(plan.out.width, plan.out.height, video), ThumbnailService::JPEG_QUALITY);
}

image::RgbImage neutral_tile(int width, int height, bool video) {
  image::RgbImage img;
  img.width = std::max(1, width);
  img.height = std::max(1, height);
  img.pixels.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 3);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = 38;
    img.pixels[i + 1] = 34;
    img.pixels[i + 2] = 58;
  }
  if (video) {
    // a triangle pointing right, a third of the tile's height, in its middle
    const double side = img.height / 3.0;
    // On a 480x270 tile the side is 90 and the triangle runs from x = 210 to x = 300. The split of
    // one third and two thirds puts its centroid, rather than its bounding box, on the centre.
    const double cx = img.width / 2.0, cy = img.height / 2.0;
    const double left = cx - side / 3, right = cx + side * 2 / 3;
    for (int y = 0; y < img.height; ++y) {
      // t is the row's distance from the centre, measured at the middle of the pixel: near 0 the
      // row reaches the tip, at 1 it has shrunk to nothing.
      const double t = std::abs(y + 0.5 - cy) / (side / 2);
      if (t > 1) continue;
      const double end = left + (right - left) * (1 - t);
      for (int x = std::max(0, static_cast<int>(left)); x < std::min(img.width, static_cast<int>(end)); ++x) {
        std::uint8_t* px = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 3;
        px[0] = 200;
        px[1] = 196;
        px[2] = 230;
      }
    }
  }
  return img;
}

std::string encode_jpeg(const image::RgbImage& img, int quality) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), &tjDestroy);
  if (!tj) throw std::runtime_error("TurboJPEG unavailable");
  // A null buffer of size 0 lets TurboJPEG allocate the output, which is why tjFree releases it on
  // both ways out. The pitch of 0 in the call means rows without padding, as RgbImage is filled
  // here.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), img.pixels.data(), img.width, 0, img.height, TJPF_RGB, &out, &size, TJSAMP_420, quality,
                  0) != 0) {
    tjFree(out);
    throw std::runtime_error(tjGetErrorStr2(tj.get()));
  }
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  return bytes;
}

}  // namespace thumbnail

// ---------------------------------------------------------------- the service

ThumbnailService::ThumbnailService(fs::path upload_folder, const fs::path& system_folder, ByteBudget& pixel_budget)
    : uploads_(std::move(upload_folder)), folder_(system_folder / FOLDER), pixels_(pixel_budget) {}

bool ThumbnailService::offered_width(int width) {
  return width == RENDITION || std::find(WIDTHS.begin(), WIDTHS.end(), width) != WIDTHS.end();
}

// The source keeps its own extension inside the name, so "a.png" and "a.jpg" have separate copies.
// source_of() undoes this form, and the two must change together.
std::string ThumbnailService::cache_name(std::string_view source, int width) {
  return std::string(source) + "." + std::to_string(width) + ".jpg";
}

Task<ThumbnailService::Result> ThumbnailService::get(std::string source, int width) {
  Result r;
  // Checked before the name is joined to uploads_, since a separator in it could lead elsewhere.
  // The early returns answer with the default kind, missing.
  if (!offered_width(width) || !flat_name(source)) co_return r;
  const fs::path src = uploads_ / platform::path_from_utf8(source);
  const std::optional<platform::FileInfo> source_file = regular_file(src);
  if (!source_file) co_return r;
  r.name = cache_name(source, width);
  const fs::path cached = folder_ / platform::path_from_utf8(r.name);
  auto fresh = [&] {
    const std::optional<platform::FileInfo> copy = regular_file(cached);
    // Equal times count as fresh. The source's time is the one read at the start of the request.
    return copy && copy->modified_ns >= source_file->modified_ns;
  };
  // Tested before the queue, so a stored copy is served even while the maximum number of requests
  // is waiting.
  if (fresh()) {
    r.kind = Result::Kind::stored;
    co_return r;
  }
  if (waiting_ >= MAX_WAITING) {
    r.kind = Result::Kind::busy;
    co_return r;
  }
  // Counts a request for the length of its wait. The destructor takes it off again even when the
  // wait ends by an exception.
  struct Waiting {
    std::size_t& count;
    explicit Waiting(std::size_t& c) : count(c) { ++count; }
    ~Waiting() { --count; }
  };
  // Declared outside the block so that the turn lasts until the coroutine ends, while the place in
  // the queue is given up as soon as the turn is granted.
  ByteBudget::Lease turn;
  {
    Waiting waiting(waiting_);
    turn = co_await making_.reserve(1);
  }
  if (fresh()) {  // made meanwhile for another request
    r.kind = Result::Kind::stored;
    co_return r;
  }
  auto plan_it = [&src, width] { return thumbnail::plan(src, width); };
  thumbnail::Plan plan = co_await run_blocking(plan_it);
  // Tested before reserving, as no wait could free more than the whole budget. The plans put in
  // its place need no bytes. A video gets a tile even for the rendition, because its file cannot
  // stand for a still picture.
  if (plan.bytes > pixels_.capacity() || plan.bytes > image::MAX_PICTURE_BYTES) {
    const bool video = plan.kind == thumbnail::Plan::Kind::video;
    plan = width == RENDITION && !video ? original_plan() : tile_plan(width, video);
  }
  if (plan.kind == thumbnail::Plan::Kind::original) {
    r.kind = Result::Kind::original;
    r.name = source;
    co_return r;
  }
  // Taken after the turn, so at most MAX_MAKING requests of this service compete for picture
  // memory, and held until the coroutine ends.
  ByteBudget::Lease memory;
  if (plan.bytes > 0) memory = co_await pixels_.reserve(plan.bytes);
  bool kept = false;
  const std::string temp_name = temporary_name();
  // Works on the coroutine's own variables by reference; they stay alive because the coroutine is
  // suspended until the work is done.
  auto make_it = [&] {
    r.jpeg = thumbnail::make(src, plan);
    kept = store(folder_, temp_name, r.name, r.jpeg);
  };
  co_await run_blocking(make_it);
  if (kept) {
    r.jpeg.clear();
    r.kind = Result::Kind::stored;
  } else {
    r.kind = Result::Kind::unstored;
  }
  co_return r;
}

std::size_t ThumbnailService::sweep() const {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that is absent or cannot be read ends the loop, and the count so far is returned.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    bool drop = name.rfind(kTempPrefix, 0) == 0;
    if (!drop) {
      const std::string source = source_of(name);
      // "photo.png.480.jpg" goes when "photo.png" is no longer a regular file. A name that yields
      // no source is left alone.
      drop = !source.empty() && !regular_file(uploads_ / platform::path_from_utf8(source));
    }
    std::error_code rm;
    if (drop && platform::remove_path(it->path(), rm)) ++removed;
  }
  return removed;
}

}  // namespace ombrix::services
