#include "services/image_resize.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ombrix::services::image {

namespace {

// The classic bicubic kernel (Keys, a = -0.5), support 2.
float catmull_rom(float x) {
  x = std::fabs(x);
  if (x < 1.0f) return 1 - x * x * (2.5f - 1.5f * x);
  if (x < 2.0f) return 2 - x * (4 + x * (0.5f * x - 2.5f));
  return 0.0f;
}

struct Tap {
  int out;      // output index
  int in;       // input index, clamped to the picture
  float weight;
};

// The weights of one axis of a reduction, in_size -> out_size. Every input
// position, including the virtual ones beyond the edges (which repeat the
// edge pixel), spreads over the output pixels whose filter window covers it;
// then each output pixel's weights are scaled to sum to 1. The taps come in
// ascending input position, the order in which the sums are taken.
std::vector<Tap> axis_taps(int in_size, int out_size) {
  const float scale = static_cast<float>(out_size) / static_cast<float>(in_size);
  const float radius = 2.0f / scale;  // the kernel's support, in input pixels
  const int margin = static_cast<int>(std::ceil(2.0f * 2 / scale)) / 2;
  std::vector<Tap> taps;
  for (int j = -margin; j < in_size + margin; ++j) {
    const float in_center = static_cast<float>(j) + 0.5f;
    const float out_low = (in_center - radius) * scale;
    const float out_high = (in_center + radius) * scale;
    const float out_center = in_center * scale;
    const int first = static_cast<int>(std::floor(static_cast<double>(out_low) + 0.5));
    const int last = static_cast<int>(std::floor(static_cast<double>(out_high) - 0.5));
    const int src = std::clamp(j, 0, in_size - 1);
    for (int i = std::max(first, 0); i <= std::min(last, out_size - 1); ++i) {
      const float x = (static_cast<float>(i) + 0.5f) - out_center;
      taps.push_back(Tap{i, src, catmull_rom(x) * scale});
    }
  }
  std::vector<float> total(static_cast<size_t>(out_size), 0.0f);
  for (const Tap& t : taps) total[static_cast<size_t>(t.out)] += t.weight;
  std::vector<float> factor(total.size());
  for (size_t i = 0; i < total.size(); ++i) factor[i] = 1 / total[i];
  for (Tap& t : taps) t.weight *= factor[static_cast<size_t>(t.out)];
  // zero weights add nothing to any sum
  std::erase_if(taps, [](const Tap& t) { return t.weight == 0.0f; });
  return taps;
}

// Horizontal taps grouped by output pixel (input ascending within a group).
struct Gather {
  std::vector<int> begin;  // out_size + 1 offsets
  std::vector<int> src;    // first channel of the input pixel in a float row
  std::vector<float> weight;
};

Gather gather_by_output(const std::vector<Tap>& taps, int out_size) {
  Gather g;
  g.begin.assign(static_cast<size_t>(out_size) + 1, 0);
  for (const Tap& t : taps) ++g.begin[static_cast<size_t>(t.out) + 1];
  for (size_t i = 1; i < g.begin.size(); ++i) g.begin[i] += g.begin[i - 1];
  std::vector<int> next(g.begin.begin(), g.begin.end() - 1);
  g.src.resize(taps.size());
  g.weight.resize(taps.size());
  for (const Tap& t : taps) {  // stable: keeps the ascending input order
    int k = next[static_cast<size_t>(t.out)]++;
    g.src[static_cast<size_t>(k)] = t.in * 3;
    g.weight[static_cast<size_t>(k)] = t.weight;
  }
  return g;
}

// Input rows are filtered horizontally four at a time: the four sums of one
// output pixel are independent, so the processor overlaps them, while each
// one still adds its terms in ascending input order.
constexpr int kBatch = 4;

#if defined(__GNUC__)
typedef float Vec4 __attribute__((vector_size(16)));

Vec4 load4(const float* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);  // R, G, B and one lane that is not used
  return v;
}
#endif

// rows_f: kBatch rows as floats 0..1, each with one float of padding;
// out: kBatch rows of out_w x 3 sums.
void horizontal(const std::array<const float*, kBatch>& rows_f, const Gather& g, int out_w,
                const std::array<float*, kBatch>& out) {
  for (int i = 0; i < out_w; ++i) {
    const int b = g.begin[static_cast<size_t>(i)], e = g.begin[static_cast<size_t>(i) + 1];
#if defined(__GNUC__)
    static_assert(kBatch == 4);
    const float* r0 = rows_f[0];
    const float* r1 = rows_f[1];
    const float* r2 = rows_f[2];
    const float* r3 = rows_f[3];
    Vec4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int k = b; k < e; ++k) {
      const int src = g.src[static_cast<size_t>(k)];
      const float w = g.weight[static_cast<size_t>(k)];
      const Vec4 wv = {w, w, w, w};
      a0 += load4(r0 + src) * wv;
      a1 += load4(r1 + src) * wv;
      a2 += load4(r2 + src) * wv;
      a3 += load4(r3 + src) * wv;
    }
    const Vec4* acc[kBatch] = {&a0, &a1, &a2, &a3};
    for (int r = 0; r < kBatch; ++r)
      for (int c = 0; c < 3; ++c) out[static_cast<size_t>(r)][i * 3 + c] = (*acc[r])[c];
#else
    for (int r = 0; r < kBatch; ++r) {
      float sum[3] = {0.0f, 0.0f, 0.0f};
      for (int k = b; k < e; ++k) {
        const float* v = rows_f[static_cast<size_t>(r)] + g.src[static_cast<size_t>(k)];
        const float w = g.weight[static_cast<size_t>(k)];
        for (int c = 0; c < 3; ++c) sum[c] += v[c] * w;
      }
      for (int c = 0; c < 3; ++c) out[static_cast<size_t>(r)][i * 3 + c] = sum[c];
    }
#endif
  }
}

std::uint8_t to_byte(float v) {
  float s = v < 0 ? 0.0f : v > 1 ? 1.0f : v;
  return static_cast<std::uint8_t>(static_cast<int>(static_cast<double>(s * 255.0f) + 0.5));
}

// Bytes -> floats 0..1 as v / 255.0f (a division is exact in every lane, so
// the vector form gives the scalar quotients).
void to_unit_floats(const std::uint8_t* src, float* dst, size_t n) {
  size_t k = 0;
#if defined(__SSE2__)
  const __m128 d = _mm_set1_ps(255.0f);
  const __m128i zero = _mm_setzero_si128();
  for (; k + 16 <= n; k += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
    const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
    _mm_storeu_ps(dst + k, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), d));
    _mm_storeu_ps(dst + k + 4, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)), d));
    _mm_storeu_ps(dst + k + 8, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), d));
    _mm_storeu_ps(dst + k + 12, _mm_div_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)), d));
  }
#endif
  for (; k < n; ++k) dst[k] = static_cast<float>(src[k]) / 255.0f;
}

void add_scaled(float* __restrict dst, const float* __restrict src, float w, size_t n) {
  for (size_t k = 0; k < n; ++k) dst[k] += src[k] * w;
}

using Floats = std::vector<float, PixelAllocator<float>>;

// Output rows whose sums may be open at once in a band: the rows reached by
// one batch of four input rows and those still waiting for later input rows,
// which all reach the batch. A batch spans at most four input rows plus the
// virtual rows beyond an edge (2 / scale), whose windows of 4 / scale input
// rows cover at most 4 * scale + 6 output rows with rounding: 12 for any
// reduction, kept with a margin.
constexpr int kOpenRows = 16;

// The sums of a band of output rows [r0, r1), fed the input rows it needs in
// ascending order: every input row that reaches the band, in ascending
// (virtual) order, is filtered horizontally, four rows at a time, and added
// into the rows' sums. A row whose last input row was added is written out
// at once, and its sums serve a later row: only kOpenRows rows of sums are
// held, whatever the band's height.
class BandSums {
 public:
  BandSums(const Gather& columns, const std::vector<Tap>& rows, int in_width, int out_width, int r0, int r1,
           std::uint8_t* out)
      : columns_(columns), in_len_(static_cast<size_t>(in_width) * 3), row_len_(static_cast<size_t>(out_width) * 3),
        out_w_(out_width), r0_(r0), r1_(r1), done_(r0), open_(std::min(r1 - r0, kOpenRows)), out_(out) {
    for (const Tap& t : rows)
      if (t.out >= r0 && t.out < r1) taps_.push_back(t);
    last_tap_.assign(static_cast<size_t>(r1 - r0), 0);
    for (size_t k = 0; k < taps_.size(); ++k) last_tap_[static_cast<size_t>(taps_[k].out - r0)] = k + 1;
    acc_.assign(static_cast<size_t>(open_) * row_len_, 0.0f);
    batch_f_.assign(kBatch * (in_len_ + 1), 0.0f);
    batch_h_.resize(kBatch * row_len_);
    for (size_t r = 0; r < kBatch; ++r) {
      rows_f_[r] = batch_f_.data() + r * (in_len_ + 1);
      rows_h_[r] = batch_h_.data() + r * row_len_;
    }
  }

  // The input rows the band reads, ascending, each once.
  template <class F>
  void for_each_input_row(F f) const {
    for (size_t k = 0; k < taps_.size(); ++k)
      if (k == 0 || taps_[k].in != taps_[k - 1].in) f(taps_[k].in);
  }

  // Input row `row` (in_width x 3 bytes); ignored when the band does not
  // read it. Rows come in ascending order.
  void feed(int row, const std::uint8_t* pixels) {
    if (scan_ >= taps_.size() || taps_[scan_].in != row) return;
    rows_[static_cast<size_t>(count_)] = row;
    to_unit_floats(pixels, batch_f_.data() + static_cast<size_t>(count_) * (in_len_ + 1), in_len_);
    ++count_;
    while (scan_ < taps_.size() && taps_[scan_].in == row) ++scan_;
    if (count_ == kBatch) flush();
  }

  // The sums of the rows fed so far (a short batch filters the slots it
  // does not use too, and drops them), then the rows they complete.
  void flush() {
    if (count_ == 0) return;
    horizontal(rows_f_, columns_, out_w_, rows_h_);
    for (int slot = 0; next_ < scan_; ++next_) {
      while (taps_[next_].in != rows_[static_cast<size_t>(slot)]) ++slot;
      add_scaled(sums_of(taps_[next_].out), rows_h_[static_cast<size_t>(slot)], taps_[next_].weight, row_len_);
    }
    count_ = 0;
    write_completed();
  }

  // Once every row was fed: the band's last rows.
  void finish() {
    flush();
    write_completed();
    if (done_ != r1_) throw std::logic_error("bicubic resize: rows left unfinished");
  }

 private:
  float* sums_of(int row) {
    if (row - done_ >= open_) throw std::logic_error("bicubic resize: too many rows open at once");
    return acc_.data() + static_cast<size_t>((row - r0_) % open_) * row_len_;
  }

  void write_completed() {
    while (done_ < r1_ && last_tap_[static_cast<size_t>(done_ - r0_)] <= next_) {
      float* sums = sums_of(done_);
      std::uint8_t* dst = out_ + static_cast<size_t>(done_ - r0_) * row_len_;
      for (size_t k = 0; k < row_len_; ++k) dst[k] = to_byte(sums[k]);
      std::fill(sums, sums + row_len_, 0.0f);
      ++done_;
    }
  }

  const Gather& columns_;
  size_t in_len_, row_len_;
  int out_w_, r0_, r1_;
  int done_;                       // the first row not yet written
  int open_;                       // rows of sums held
  std::uint8_t* out_;              // row r0 of the output
  std::vector<Tap> taps_;          // vertical taps reaching the band, input row ascending
  std::vector<size_t> last_tap_;   // per row: one past its last tap in taps_
  size_t next_ = 0;                // the first tap not yet added
  size_t scan_ = 0;                // the first tap of a row not yet fed
  Floats acc_, batch_f_, batch_h_;
  std::array<const float*, kBatch> rows_f_{};
  std::array<float*, kBatch> rows_h_{};
  std::array<int, kBatch> rows_{};
  int count_ = 0;
};

void run_band(const RgbImage& img, BandSums& band) {
  const size_t in_len = static_cast<size_t>(img.width) * 3;
  band.for_each_input_row([&](int row) { band.feed(row, img.pixels.data() + static_cast<size_t>(row) * in_len); });
  band.finish();
}

// The sums held: kOpenRows rows of the output's width.
std::size_t open_sums_bytes(int width, int height) {
  return static_cast<std::size_t>(width) * 3 * sizeof(float) * static_cast<std::size_t>(std::min(height, kOpenRows));
}

}  // namespace

std::size_t resize_bicubic_bytes(int in_width, int in_height, int width, int height) {
  const auto w = static_cast<std::size_t>(in_width), h = static_cast<std::size_t>(in_height);
  const auto ow = static_cast<std::size_t>(width), oh = static_cast<std::size_t>(height);
  constexpr std::size_t kBands = 4;  // threads of one resize, each with a batch of four rows
  const std::size_t copy = ow * oh * 3;                                 // the reduced picture
  const std::size_t sums = kBands * open_sums_bytes(width, height);     // every band's open rows
  const std::size_t rows = kBands * 4 * (3 * w + 1 + 3 * ow) * sizeof(float);
  const std::size_t taps = 200 * (w + h) + (std::size_t{64} << 10);      // both axes, with margins
  return copy + sums + rows + taps;
}

RgbImage resize_bicubic(const RgbImage& img, int width, int height) {
  if (width <= 0 || height <= 0 || width > img.width || height > img.height)
    throw std::invalid_argument("bicubic resize: only reductions are supported");
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  if (width == img.width && height == img.height) {
    out.pixels = img.pixels;
    return out;
  }

  // The vertical taps come by ascending input row, so each input row is
  // filtered horizontally once per band, right before its uses.
  const Gather columns = gather_by_output(axis_taps(img.width, width), width);
  const std::vector<Tap> rows = axis_taps(img.height, height);
  auto band = [&](int r0, int r1) {
    BandSums sums(columns, rows, img.width, width, r0, r1,
                  out.pixels.data() + static_cast<size_t>(r0) * static_cast<size_t>(width) * 3);
    run_band(img, sums);
  };

  // Large pictures are split into bands of output rows, one per thread.
  const std::int64_t pixels = std::int64_t{img.width} * img.height;
  unsigned threads = pixels < 1'000'000 ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  threads = std::min<unsigned>(threads, static_cast<unsigned>(height));
  if (threads <= 1) {
    band(0, height);
    return out;
  }
  auto band_start = [&](unsigned t) { return static_cast<int>(static_cast<std::int64_t>(height) * t / threads); };
  std::vector<std::exception_ptr> errors(threads);
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t)
      workers.emplace_back([&, t] {
        try {
          band(band_start(t), band_start(t + 1));
        } catch (...) {
          errors[t] = std::current_exception();
        }
      });
    try {
      band(0, band_start(1));
    } catch (...) {
      errors[0] = std::current_exception();
    }
  }  // joins the workers
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
  return out;
}

struct BicubicReducer::State {
  Gather columns;
  std::vector<Tap> rows;
  int in_width, in_height, width, height;
  int next_row = 0;
  RgbImage out;
  BandSums sums;
  State(int iw, int ih, int w, int h)
      : columns(gather_by_output(axis_taps(iw, w), w)), rows(axis_taps(ih, h)), in_width(iw), in_height(ih),
        width(w), height(h), out{w, h, Pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 3)},
        sums(columns, rows, iw, w, 0, h, out.pixels.data()) {}
};

BicubicReducer::BicubicReducer(int in_width, int in_height, int width, int height) {
  if (width <= 0 || height <= 0 || width > in_width || height > in_height)
    throw std::invalid_argument("bicubic resize: only reductions are supported");
  state_ = std::make_unique<State>(in_width, in_height, width, height);
}

BicubicReducer::~BicubicReducer() = default;

void BicubicReducer::add_row(const std::uint8_t* row) {
  if (state_->next_row >= state_->in_height) throw std::logic_error("bicubic resize: more rows than the picture has");
  state_->sums.feed(state_->next_row++, row);
}

RgbImage BicubicReducer::finish() {
  if (state_->next_row != state_->in_height) throw std::logic_error("bicubic resize: rows missing");
  state_->sums.finish();
  return std::move(state_->out);
}

std::size_t BicubicReducer::bytes(int in_width, int in_height, int width, int height) {
  const auto w = static_cast<std::size_t>(in_width), h = static_cast<std::size_t>(in_height);
  const auto ow = static_cast<std::size_t>(width), oh = static_cast<std::size_t>(height);
  const std::size_t copy = ow * oh * 3;                                // the result
  const std::size_t sums = open_sums_bytes(width, height);              // the rows open at once
  const std::size_t rows = 4 * (3 * w + 1 + 3 * ow) * sizeof(float);   // one batch of four rows
  const std::size_t taps = 200 * (w + h) + (std::size_t{64} << 10);     // both axes, with margins
  return copy + sums + rows + taps;
}

}  // namespace ombrix::services::image
