// Fuzz target of the multipart reader: any bytes, fed in any pieces, must
// give the same parts (or the same refusal) as the whole body fed at once,
// and never crash. The standalone driver (main below, for compilers without
// libFuzzer) mutates a few seed forms with a fixed-seed generator.
//
//   ombrix_fuzz_multipart [iterations] [generator seed]
#include "http/multipart.hpp"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using ombrix::http::MultipartError;
using ombrix::http::MultipartParser;
using ombrix::http::MultipartPart;

// Everything the parser reports, as one text, or the error.
std::string run(const std::string& body, const std::vector<size_t>& cuts) {
  std::string out;
  MultipartParser parser("zz9", {[&](const MultipartPart& p) {
                                   out += "[" + p.name + "|" + (p.filename ? "f:" + *p.filename : "-") + "|" +
                                          p.content_type + "]";
                                 },
                                 [&](std::string_view d) { out.append(d); },
                                 [&] { out += "[end]"; }});
  try {
    size_t pos = 0;
    for (size_t cut : cuts) {
      if (cut <= pos || cut >= body.size()) continue;
      parser.feed(std::string_view(body).substr(pos, cut - pos));
      pos = cut;
    }
    parser.feed(std::string_view(body).substr(pos));
    parser.finish();
  } catch (const MultipartError&) {
    // A refusal may come at another piece, after more data was passed on:
    // only the fact that the body was refused must agree.
    return "error";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the pieces; the rest is the body.
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<size_t> cuts;
  size_t step = 1 + data[0] % 64, pos = data[1] % 7;
  while (pos < body.size()) {
    cuts.push_back(pos);
    pos += step;
  }
  if (run(body, {}) != run(body, cuts)) std::abort();
  return 0;
}

#ifndef OMBRIX_LIBFUZZER_MAIN
int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 30000;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261220);
  const std::vector<std::string> seeds = {
      "--zz9\r\nContent-Disposition: form-data; name=\"pseudo\"\r\n\r\nZoé\r\n"
      "--zz9\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n"
      "\xff\xd8\r\n--zz\r\n-\r\n--zz9--\r\n",
      "preamble\r\n--zz9  \r\ncontent-disposition: form-data; name=m; filename*=UTF-8''%C3%A9.png\r\n\r\n\r\n--zz9--",
      "--zz9\r\n\r\nno headers\r\n--zz9\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n--zz9--epilogue",
  };
  const std::string tokens[] = {"\r\n", "--zz9", "--", "\r\n\r\n", ";", "\"", "=", "Content-Disposition: form-data",
                                "filename=", "\r\n--zz9\r\n", "\0"};
  for (long i = 0; i < iterations; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: if (!s.empty() && at < s.size()) s[at] = static_cast<char>(rng()); break;
        case 1: s.insert(at, tokens[rng() % std::size(tokens)]); break;
        case 2: if (at < s.size()) s.erase(at, 1 + rng() % 8); break;
        case 3: s.insert(at, std::string(1 + rng() % 200, static_cast<char>(rng()))); break;
      }
    }
    std::string input(2, '\0');
    input[0] = static_cast<char>(rng());
    input[1] = static_cast<char>(rng());
    input += s;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::cout << "multipart fuzz: " << iterations << " inputs, no crash, pieces never changed the result\n";
  return 0;
}
#endif
