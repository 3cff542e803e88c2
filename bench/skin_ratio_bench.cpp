// The picture check on one file, as the upload endpoint runs it: decode,
// resize to the 420-pixel sample, count skin pixels.
//
//   skin_ratio_bench make FILE [WIDTH HEIGHT]   writes a photo-like JPEG
//   skin_ratio_bench FILE                       checks FILE once, silently
//   skin_ratio_bench FILE REPEAT                checks it REPEAT times and
//                                               prints the time of each stage
#include "services/image_decoder.hpp"
#include "services/skin_ratio.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace image = ombrix::services::image;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Smooth colour fields with skin-like and background areas plus sensor-like
// noise, saved as a phone camera would (quality 90, 4:2:0).
int make(const char* path, int w, int h) {
  std::vector<unsigned char> px(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 6.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      double blob = std::exp(-((fx - 0.45) * (fx - 0.45) + (fy - 0.5) * (fy - 0.5)) * 12.0);
      double r = 60 + 170 * blob + 25 * std::sin(fx * 17.0);
      double g = 80 + 95 * blob + 20 * std::cos(fy * 13.0);
      double b = 110 + 35 * blob + 30 * std::sin((fx + fy) * 9.0);
      unsigned char* p = px.data() + (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
      for (int c = 0; c < 3; ++c) {
        double v = (c == 0 ? r : c == 1 ? g : b) + noise(rng);
        p[c] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
      }
    }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, px.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0) != 0) {
    std::fprintf(stderr, "%s\n", tjGetErrorStr2(tj));
    return 1;
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(size));
  tjFree(out);
  tjDestroy(tj);
  std::printf("%s: %dx%d, %lu bytes\n", path, w, h, size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "make")
    return make(argv[2], argc >= 5 ? std::atoi(argv[3]) : 4000, argc >= 5 ? std::atoi(argv[4]) : 3000);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT] | make FILE [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  // REPEAT > 1 also reports the mean of the runs after the first: the server
  // is a long-running process, whose picture buffer is already mapped.
  const int repeat = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1;
  double sum_decode = 0, sum_ratio = 0;
  for (int i = 0; i < repeat; ++i) {
    try {
      auto t0 = Clock::now();
      image::RgbImage picture = image::decode_image_file(argv[1]);
      double decode_ms = ms_since(t0);
      auto t1 = Clock::now();
      double ratio = image::skin_ratio(picture);
      double ratio_ms = ms_since(t1);
      if (repeat > 1 && i > 0) {
        sum_decode += decode_ms;
        sum_ratio += ratio_ms;
      }
      if (i == 0 && repeat > 1)
        std::printf("first run: ratio %.3f  decode %.1f ms  resize+count %.1f ms\n", ratio, decode_ms, ratio_ms);
    } catch (const image::ImageError& e) {
      std::fprintf(stderr, "image_error:%s (%s)\n", e.kind().c_str(), e.what());
      return 1;
    }
  }
  if (repeat > 1) {
    const double n = repeat - 1;
    std::printf("next %d runs, mean: decode %.1f ms  resize+count %.1f ms  total %.1f ms\n", repeat - 1,
                sum_decode / n, sum_ratio / n, (sum_decode + sum_ratio) / n);
  }
  return 0;
}
