#include "services/image_decoder.hpp"

#include "core/text.hpp"
#include "platform/memory.hpp"
#include "platform/path_text.hpp"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ombrix::services::image {

namespace {

[[noreturn]] void fail(const char* kind, const std::string& detail) { throw ImageError(kind, detail); }

void check_size(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) fail("corrupt", "empty picture");
  if (width > MAX_SIDE || height > MAX_SIDE || width * height > MAX_PIXELS)
    fail("too_large", "picture of " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
}

// Beside the pixels, each decoder keeps a few rows of its own and some fixed
// state (libjpeg's sample rows and tables, libpng's rows and inflate window):
// these are counted generously per pixel of a row, plus a fixed amount.
constexpr std::size_t kFixedDecoderBytes = std::size_t{1} << 20;
constexpr std::size_t kRowBytesPerPixel = 256;

// The picture (already within MAX_PIXELS) is decoded only if what it needs
// fits the allowance; nothing has been allocated for it yet.
// `row_width` is the width the decoder's own rows span (the stored width of
// a picture reduced while decoding), `width` x `height` what comes out.
void admit(std::int64_t width, std::int64_t height, std::size_t bytes_per_pixel, std::size_t extra,
           std::size_t allowance, std::int64_t row_width = 0) {
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const auto rows = static_cast<std::size_t>(std::max(row_width, width));
  DecodeNeed need{static_cast<int>(width), static_cast<int>(height),
                  w * h * bytes_per_pixel + rows * kRowBytesPerPixel + extra + kFixedDecoderBytes};
  if (need.bytes > allowance) throw OverAllowance(need);
}

// A picture of the given size whose bytes the caller writes.
RgbImage blank(int width, int height) {
  RgbImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  return img;
}

// ---------------------------------------------------------------- JPEG

// libjpeg reports damage it can step over as a warning. Stray bytes between
// segments are harmless; missing data (a cut file, a scan ended early) is
// not: libjpeg would show grey in its place, so such a picture is refused.
bool harmless_warning(tjhandle tj) {
  if (tjGetErrorCode(tj) != TJERR_WARNING) return false;
  const std::string message = ascii_lower(tjGetErrorStr2(tj));
  return message.find("premature end") == std::string::npos;
}

// libjpeg keeps every DCT coefficient of the picture (64 of 2 bytes per 8x8
// block of each component) when the picture comes in several scans: a
// progressive file, or a sequential one whose first scan lacks a component.
// Read from the frame and first scan headers; a header that cannot be
// followed counts as the costliest case (four full-size components).
std::size_t jpeg_coefficient_bytes(std::span<const std::uint8_t> d, std::int64_t width, std::int64_t height) {
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::size_t worst = ((w + 7) / 8) * ((h + 7) / 8) * 128 * 4;
  struct Component {
    unsigned hs, vs;
  };
  std::vector<Component> comps;
  bool progressive = false;
  std::size_t i = 2;  // after SOI
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) return worst;
    const std::uint8_t marker = d[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    const std::size_t len = std::size_t{d[i]} << 8 | d[i + 1];
    if (len < 2 || i + len > d.size()) return worst;
    const std::uint8_t* seg = d.data() + i + 2;
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 8) return worst;
      progressive = (marker & 0x03) == 0x02;  // SOF2, SOF6, SOF10, SOF14
      const std::size_t n = seg[5];
      if (n == 0 || len < 8 + 3 * n) return worst;
      comps.clear();
      for (std::size_t c = 0; c < n; ++c) {
        const unsigned hv = seg[6 + 3 * c + 1];
        comps.push_back({std::max(1u, hv >> 4), std::max(1u, hv & 15u)});
      }
    } else if (marker == 0xDA) {  // the first scan
      if (comps.empty() || len < 3) return worst;
      if (!progressive && seg[0] >= comps.size()) return 0;
      unsigned hmax = 1, vmax = 1;
      for (const Component& c : comps) hmax = std::max(hmax, c.hs), vmax = std::max(vmax, c.vs);
      std::size_t bytes = 0;
      for (const Component& c : comps) {
        std::size_t bw = (w * c.hs + hmax * 8 - 1) / (hmax * 8), bh = (h * c.vs + vmax * 8 - 1) / (vmax * 8);
        bw = (bw + c.hs - 1) / c.hs * c.hs;
        bh = (bh + c.vs - 1) / c.vs * c.vs;
        bytes += bw * bh * 128;
      }
      return bytes;
    } else if (marker == 0xD9) {
      return worst;
    }
    i += len;
  }
  return worst;
}

// The smallest of libjpeg's reductions (1/8 to 1/1) that keeps the picture
// at least as large as asked; the full size when nothing is asked.
tjscalingfactor jpeg_reduction(int width, int height, Reduction wanted) {
  tjscalingfactor best{1, 1};
  if (wanted.min_width <= 0 && wanted.min_height <= 0) return best;
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // enlargements
    const int w = TJSCALED(width, f), h = TJSCALED(height, f);
    if (w < wanted.min_width || h < wanted.min_height) continue;
    if (w < TJSCALED(width, best)) best = f;
  }
  return best;
}

RgbImage decode_jpeg(std::span<const std::uint8_t> data, std::size_t allowance, Reduction reduction) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), &tjDestroy);
  if (!tj) fail("corrupt", "TurboJPEG unavailable");
  // libjpeg-turbo takes a non-const pointer in this API version but only reads it
  auto* src = const_cast<unsigned char*>(data.data());
  auto size = static_cast<unsigned long>(data.size());
  int stored_width = 0, stored_height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), src, size, &stored_width, &stored_height, &subsamp, &colorspace) != 0 &&
      !harmless_warning(tj.get()))
    fail("corrupt", tjGetErrorStr2(tj.get()));
  check_size(stored_width, stored_height);
  const tjscalingfactor factor = jpeg_reduction(stored_width, stored_height, reduction);
  const int width = TJSCALED(stored_width, factor), height = TJSCALED(stored_height, factor);
  const bool inks = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  admit(width, height, inks ? 4 : 3, jpeg_coefficient_bytes(data, stored_width, stored_height), allowance,
        stored_width);

  // TJFLAG_LIMITSCANS refuses progressive files with an absurd number of scans.
  const int flags = TJFLAG_LIMITSCANS;
  if (inks) {
    // Decoded as CMYK, then turned into RGB in the same buffer (each pixel
    // is read whole before its three bytes are written, never ahead of it).
    RgbImage img;
    img.width = width;
    img.height = height;
    img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    if (tjDecompress2(tj.get(), src, size, img.pixels.data(), width, 0, height, TJPF_CMYK, flags) != 0 &&
        !harmless_warning(tj.get()))
      fail("corrupt", tjGetErrorStr2(tj.get()));
    // CMYK JPEG files (Adobe's convention) store the inks inverted: 255 is no ink.
    std::uint8_t* px = img.pixels.data();
    for (size_t i = 0, o = 0; i < img.pixels.size(); i += 4, o += 3) {
      const unsigned c = px[i], m = px[i + 1], y = px[i + 2], k = px[i + 3];
      px[o] = static_cast<std::uint8_t>((c * k + 127) / 255);
      px[o + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
      px[o + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
    img.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    return img;
  }
  RgbImage img = blank(width, height);
  if (tjDecompress2(tj.get(), src, size, img.pixels.data(), width, 0, height, TJPF_RGB, flags) != 0 &&
      !harmless_warning(tj.get()))
    fail("corrupt", tjGetErrorStr2(tj.get()));
  return img;
}

// ---------------------------------------------------------------- PNG

struct PngSource {
  const std::uint8_t* data;
  size_t size;
  size_t pos;
};

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngSource source{};
  char message[200] = "";
  void* jump[5] = {};  // where an error resumes (__builtin_setjmp's buffer)
  ~PngState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

[[noreturn]] void png_on_error(png_structp png, png_const_charp msg) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", msg ? msg : "libpng error");
  __builtin_longjmp(state->jump, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_read_source(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->size - src->pos) png_error(png, "file is truncated");
  std::memcpy(out, src->data + src->pos, length);
  src->pos += length;
}

// The libpng part, kept free of objects with destructors: an error leaves it
// through the compiler's own non-local jump, which restores what this
// function's callers keep in registers on every system (the C library's
// longjmp of mingw-w64 unwinds by the system's tables and was seen to leave
// a caller's registers wrong after a damaged picture). Returns false on a
// decoding error (message in state), fills img otherwise. check_size and the
// allocations may throw normally.
//
// png_read_header reads the header and sets the transforms to 8-bit RGB; it
// runs inside the callers' jump region (its errors jump back to them).
struct PngHeader {
  png_uint_32 width = 0, height = 0;
  bool interlaced = false;
};

PngHeader png_read_header(PngState& state) {
  png_structp png = state.png;
  png_infop info = state.info;
  png_set_read_fn(png, &state.source, &png_read_source);
  png_read_info(png, info);
  PngHeader h;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &h.width, &h.height, &depth, &color, &interlace, nullptr, nullptr);
  h.interlaced = interlace != PNG_INTERLACE_NONE;
  check_size(h.width, h.height);
  return h;
}

void png_set_rgb_transforms(PngState& state, const PngHeader& h) {
  png_structp png = state.png;
  png_infop info = state.info;
  const int depth = png_get_bit_depth(png, info), color = png_get_color_type(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16) png_set_strip_16(png);
  png_set_strip_alpha(png);  // also the alpha a palette's transparency table would add
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (h.interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
      png_get_rowbytes(png, info) != static_cast<size_t>(h.width) * 3)
    png_error(png, "unexpected pixel layout");
}

bool png_decode_into(PngState& state, RgbImage& img, std::vector<png_bytep>& rows, std::size_t allowance) {
  png_structp png = state.png;
  if (__builtin_setjmp(state.jump)) return false;
  const PngHeader h = png_read_header(state);
  const png_uint_32 width = h.width, height = h.height;
  admit(width, height, 3, std::size_t{height} * sizeof(png_bytep), allowance);
  png_set_rgb_transforms(state, h);

  img = blank(static_cast<int>(width), static_cast<int>(height));
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = img.pixels.data() + static_cast<size_t>(y) * width * 3;
  png_read_image(png, rows.data());
  return true;
}

// Row by row: one row of the picture is held (and libpng's few of its own).
// Returns false on a decoding error (message in state); the sink's failures
// are thrown normally.
bool png_rows_into(PngState& state, RowSink& sink, Pixels& line, std::size_t allowance) {
  png_structp png = state.png;
  if (__builtin_setjmp(state.jump)) return false;
  const PngHeader h = png_read_header(state);
  if (h.interlaced) throw std::invalid_argument("an interlaced PNG is not read by rows");
  const DecodeNeed need{static_cast<int>(h.width), static_cast<int>(h.height),
                        std::size_t{h.width} * (3 + kRowBytesPerPixel) + kFixedDecoderBytes};
  if (need.bytes > allowance) throw OverAllowance(need);
  png_set_rgb_transforms(state, h);
  line.resize(static_cast<size_t>(h.width) * 3);
  sink.start(static_cast<int>(h.width), static_cast<int>(h.height));
  for (png_uint_32 y = 0; y < h.height; ++y) {
    png_read_row(png, line.data(), nullptr);
    sink.row(line.data());
  }
  return true;
}

void open_png(PngState& state, std::span<const std::uint8_t> data) {
  state.source = PngSource{data.data(), data.size(), 0};
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, &png_on_error, &png_on_warning);
  if (!state.png) fail("corrupt", "libpng unavailable");
  state.info = png_create_info_struct(state.png);
  if (!state.info) fail("corrupt", "libpng unavailable");
}

RgbImage decode_png(std::span<const std::uint8_t> data, std::size_t allowance) {
  PngState state;
  open_png(state, data);
  RgbImage img;
  std::vector<png_bytep> rows;
  if (!png_decode_into(state, img, rows, allowance)) fail("corrupt", state.message);
  return img;
}

void decode_png_rows(std::span<const std::uint8_t> data, RowSink& sink, std::size_t allowance) {
  PngState state;
  open_png(state, data);
  Pixels line;
  if (!png_rows_into(state, sink, line, allowance)) fail("corrupt", state.message);
}

// ---------------------------------------------------------------- GIF

struct GifSource {
  const std::uint8_t* data;
  size_t size;
  size_t pos;
};

int gif_read_source(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  size_t n = std::min(static_cast<size_t>(std::max(length, 0)), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

[[noreturn]] void gif_fail(int code) {
  const char* text = GifErrorString(code);
  fail("corrupt", text ? text : "GIF error");
}

// The first frame, drawn at its offset on the logical screen, whose other
// pixels take the background colour. Pixels of the frame's transparent
// colour keep that colour (transparency is dropped like any alpha).
struct GifFirstFrame {
  std::unique_ptr<GifFileType, GifCloser> gif;
  std::int64_t canvas_w = 0, canvas_h = 0;
  const ColorMapObject* map = nullptr;
  GifColorType bg{0, 0, 0};  // black without a global colour table

  const GifImageDesc& frame() const { return gif->Image; }

  // The frame's next line, drawn into the canvas row `row` (canvas_w x 3).
  void draw_next_line(std::vector<GifPixelType>& line, std::uint8_t* row) {
    const GifImageDesc& f = frame();
    if (DGifGetLine(gif.get(), line.data(), f.Width) == GIF_ERROR) gif_fail(gif->Error);
    for (int x = 0; x < f.Width; ++x) {
      const std::int64_t cx = std::int64_t{f.Left} + x;
      if (cx >= canvas_w) break;
      std::uint8_t* px = row + static_cast<size_t>(cx) * 3;
      if (line[static_cast<size_t>(x)] < map->ColorCount) {
        const GifColorType& c = map->Colors[line[static_cast<size_t>(x)]];
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
      } else {
        px[0] = px[1] = px[2] = 0;
      }
    }
  }
};

void fill_background(std::uint8_t* px, std::size_t bytes, const GifColorType& bg) {
  for (size_t i = 0; i < bytes; i += 3) {
    px[i] = bg.Red;
    px[i + 1] = bg.Green;
    px[i + 2] = bg.Blue;
  }
}

// Opens the GIF and reads up to its first frame's descriptor (the
// extensions before it are skipped).
GifFirstFrame gif_first_frame(GifSource& source) {
  GifFirstFrame g;
  int err = 0;
  g.gif.reset(DGifOpen(&source, &gif_read_source, &err));
  if (!g.gif) gif_fail(err);
  GifFileType* gif = g.gif.get();
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) gif_fail(gif->Error);
    if (record == TERMINATE_RECORD_TYPE) fail("corrupt", "GIF without a frame");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) gif_fail(gif->Error);
      while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) gif_fail(gif->Error);
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) gif_fail(gif->Error);
  const GifImageDesc& frame = gif->Image;
  check_size(frame.Width, frame.Height);
  g.canvas_w = gif->SWidth > 0 ? gif->SWidth : std::int64_t{frame.Left} + frame.Width;
  g.canvas_h = gif->SHeight > 0 ? gif->SHeight : std::int64_t{frame.Top} + frame.Height;
  check_size(g.canvas_w, g.canvas_h);
  return g;
}

// After the memory is admitted: the colours.
void gif_colours(GifFirstFrame& g) {
  const GifFileType* gif = g.gif.get();
  g.map = g.frame().ColorMap ? g.frame().ColorMap : gif->SColorMap;
  if (g.map == nullptr || g.map->Colors == nullptr) fail("corrupt", "GIF without a colour table");
  if (gif->SColorMap && gif->SBackGroundColor >= 0 && gif->SBackGroundColor < gif->SColorMap->ColorCount)
    g.bg = gif->SColorMap->Colors[gif->SBackGroundColor];
}

RgbImage decode_gif(std::span<const std::uint8_t> data, std::size_t allowance) {
  GifSource source{data.data(), data.size(), 0};
  GifFirstFrame g = gif_first_frame(source);
  const GifImageDesc& frame = g.frame();
  admit(g.canvas_w, g.canvas_h, 3, static_cast<std::size_t>(frame.Width), allowance);
  gif_colours(g);

  RgbImage img = blank(static_cast<int>(g.canvas_w), static_cast<int>(g.canvas_h));
  fill_background(img.pixels.data(), img.pixels.size(), g.bg);
  std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
  const size_t stride = static_cast<size_t>(g.canvas_w) * 3;
  auto draw = [&](int y) {
    const std::int64_t cy = std::int64_t{frame.Top} + y;
    if (cy >= g.canvas_h) {  // read, but off the screen
      if (DGifGetLine(g.gif.get(), line.data(), frame.Width) == GIF_ERROR) gif_fail(g.gif->Error);
      return;
    }
    g.draw_next_line(line, img.pixels.data() + static_cast<size_t>(cy) * stride);
  };
  if (frame.Interlace) {
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) draw(y);
  } else {
    for (int y = 0; y < frame.Height; ++y) draw(y);
  }
  return img;
}

// Row by row, for a frame without interlacing: one canvas row and one line
// of the frame are held.
void decode_gif_rows(std::span<const std::uint8_t> data, RowSink& sink, std::size_t allowance) {
  GifSource source{data.data(), data.size(), 0};
  GifFirstFrame g = gif_first_frame(source);
  const GifImageDesc& frame = g.frame();
  if (frame.Interlace) throw std::invalid_argument("an interlaced GIF is not read by rows");
  const DecodeNeed need{static_cast<int>(g.canvas_w), static_cast<int>(g.canvas_h),
                        static_cast<std::size_t>(g.canvas_w) * (3 + kRowBytesPerPixel) +
                            static_cast<std::size_t>(frame.Width) + kFixedDecoderBytes};
  if (need.bytes > allowance) throw OverAllowance(need);
  gif_colours(g);

  Pixels row(static_cast<size_t>(g.canvas_w) * 3);
  std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
  sink.start(static_cast<int>(g.canvas_w), static_cast<int>(g.canvas_h));
  for (std::int64_t cy = 0; cy < g.canvas_h; ++cy) {
    fill_background(row.data(), row.size(), g.bg);
    if (cy >= frame.Top && cy < std::int64_t{frame.Top} + frame.Height) g.draw_next_line(line, row.data());
    sink.row(row.data());
  }
}

}  // namespace

namespace {

// Large pixel buffers: 2 MiB aligned, advised for huge pages on Linux, and
// the last one freed (up to kKeptMax bytes) kept for the next picture. A
// fresh buffer costs its first touch of every page, which for a 12-megapixel
// photo can take longer than decoding it; a kept one is already mapped.
constexpr std::size_t kLargeFrom = std::size_t{4} << 20;
constexpr std::size_t kAlign = std::size_t{2} << 20;
constexpr std::size_t kKeptMax = std::size_t{48} << 20;
constexpr std::size_t kHeader = 64;  // the block's capacity, in front of the pixels

struct KeptBlock {
  std::mutex mutex;
  void* block = nullptr;
  std::size_t capacity = 0;
  ~KeptBlock() { platform::free_large_block(block); }
};

KeptBlock& kept() {
  static KeptBlock k;
  return k;
}

void* new_large_block(std::size_t capacity) { return platform::allocate_large_block(capacity, kAlign); }

std::atomic<std::size_t> g_pixel_bytes{0};
std::atomic<std::size_t> g_pixel_bytes_peak{0};

void count_allocated(std::size_t bytes) {
  const std::size_t now = g_pixel_bytes.fetch_add(bytes) + bytes;
  std::size_t peak = g_pixel_bytes_peak.load();
  while (now > peak && !g_pixel_bytes_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

std::size_t pixel_bytes_in_use() { return g_pixel_bytes.load(); }
std::size_t pixel_bytes_peak() { return g_pixel_bytes_peak.load(); }
void reset_pixel_bytes_peak() { g_pixel_bytes_peak.store(g_pixel_bytes.load()); }

template <class T>
T* PixelAllocator<T>::allocate(std::size_t n) {
  const std::size_t bytes = n * sizeof(T);
  if (bytes < kLargeFrom) {
    T* p = static_cast<T*>(::operator new(bytes));
    count_allocated(bytes);
    return p;
  }
  const std::size_t capacity = (bytes + kHeader + kAlign - 1) / kAlign * kAlign;
  void* block = nullptr;
  std::size_t have = 0;
  {
    KeptBlock& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.block && k.capacity >= capacity) {
      block = std::exchange(k.block, nullptr);
      have = std::exchange(k.capacity, 0);
    }
  }
  if (!block) {
    block = new_large_block(capacity);
    have = capacity;
  }
  std::memcpy(block, &have, sizeof have);
  count_allocated(bytes);
  return reinterpret_cast<T*>(static_cast<char*>(block) + kHeader);
}

template <class T>
void PixelAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  g_pixel_bytes.fetch_sub(n * sizeof(T));
  if (n * sizeof(T) < kLargeFrom) {
    ::operator delete(p);
    return;
  }
  void* block = reinterpret_cast<char*>(p) - kHeader;
  std::size_t capacity = 0;
  std::memcpy(&capacity, block, sizeof capacity);
  if (capacity <= kKeptMax) {
    KeptBlock& k = kept();
    std::lock_guard lock(k.mutex);
    if (k.capacity < capacity) {  // keep the larger of the two
      std::swap(block, k.block);
      k.capacity = capacity;
    }
  }
  platform::free_large_block(block);
}

template struct PixelAllocator<std::uint8_t>;
template struct PixelAllocator<float>;

ImageFormat sniff_format(std::span<const std::uint8_t> head) {
  auto starts = [&](std::initializer_list<std::uint8_t> magic) {
    return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
  };
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::jpeg;
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::png;
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return ImageFormat::gif;
  return ImageFormat::unknown;
}

RgbImage decode_image(std::span<const std::uint8_t> data, std::size_t allowance, Reduction reduction) {
  switch (sniff_format(data)) {
    case ImageFormat::jpeg: return decode_jpeg(data, allowance, reduction);
    case ImageFormat::png: return decode_png(data, allowance);
    case ImageFormat::gif: return decode_gif(data, allowance);
    case ImageFormat::unknown: break;
  }
  fail("unknown_format", "not a JPEG, PNG or GIF picture");
}

namespace {

// Calls use(bytes) with the file's content, mapped.
template <class Use>
auto with_mapped_file(const std::filesystem::path& path, Use use) {
  namespace ipc = boost::interprocess;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) fail("not_found", platform::path_to_utf8(path));
  auto size = std::filesystem::file_size(path, ec);
  if (ec) fail("unreadable", platform::path_to_utf8(path));
  if (size == 0) fail("unknown_format", "not a JPEG, PNG or GIF picture");
  // Read-only and private: pages come from the file cache as the decoder
  // touches them. (Guest files are never rewritten in place, so the file
  // cannot shrink under the mapping.)
  std::optional<ipc::file_mapping> file;
  std::optional<ipc::mapped_region> region;
  try {
    file.emplace(path.c_str(), ipc::read_only);
    region.emplace(*file, ipc::read_only, 0, static_cast<std::size_t>(size));
  } catch (const ipc::interprocess_exception& e) {
    fail("unreadable", platform::path_to_utf8(path) + ": " + e.what());
  }
  region->advise(ipc::mapped_region::advice_sequential);
  return use(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(region->get_address()),
                                           region->get_size()));
}

}  // namespace

RgbImage decode_image_file(const std::filesystem::path& path, std::size_t allowance, Reduction reduction) {
  return with_mapped_file(path, [&](std::span<const std::uint8_t> data) {
    return decode_image(data, allowance, reduction);
  });
}

void decode_rows_file(const std::filesystem::path& path, RowSink& sink, std::size_t allowance) {
  with_mapped_file(path, [&](std::span<const std::uint8_t> data) {
    switch (sniff_format(data)) {
      case ImageFormat::png: decode_png_rows(data, sink, allowance); break;
      case ImageFormat::gif: decode_gif_rows(data, sink, allowance); break;
      case ImageFormat::jpeg: throw std::invalid_argument("a JPEG is not read by rows");
      case ImageFormat::unknown: fail("unknown_format", "not a JPEG, PNG or GIF picture");
    }
    return 0;
  });
}

DecodeNeed rows_need(const std::filesystem::path& path) {
  struct Nothing final : RowSink {
    void start(int, int) override {}
    void row(const std::uint8_t*) override {}
  } nothing;
  try {
    decode_rows_file(path, nothing, 0);
  } catch (const OverAllowance& over) {
    return over.need();
  }
  throw std::logic_error("a picture read within no memory at all");
}

DecodeNeed decode_need(const std::filesystem::path& path, Reduction reduction) {
  try {
    decode_image_file(path, 0, reduction);
  } catch (const OverAllowance& over) {
    return over.need();
  }
  throw std::logic_error("a picture decoded within no memory at all");
}

}  // namespace ombrix::services::image
