// Standalone driver of a fuzz target, for compilers without libFuzzer and
// for the test run: every seed first, then mutations of the seeds (bit
// flips, bytes that matter to the parser, the target's tokens, deleted,
// copied and spliced ranges, runs of one byte) drawn from a fixed-seed
// generator, so that every run tries the same inputs.
//
//   ombrix_fuzz_<target> [executions] [generator seed]
//   ombrix_fuzz_<target> --write-seeds DIR    (a starting corpus for libFuzzer)
#include "fuzz_target.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

namespace {

class Mutator {
 public:
  Mutator(const FuzzCorpus& corpus, std::uint32_t seed) : corpus_(corpus), rng_(seed) {}

  std::string next() {
    std::string s = pick(corpus_.seeds);
    const int steps = 1 + static_cast<int>(below(8));
    for (int i = 0; i < steps; ++i) mutate(s);
    if (s.size() > corpus_.max_size) s.resize(corpus_.max_size);
    return s;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  const std::string& pick(const std::vector<std::string>& v) { return v[below(v.size())]; }
  std::size_t position(const std::string& s) { return below(s.size() + 1); }
  char byte() { return static_cast<char>(below(256)); }

  void mutate(std::string& s) {
    switch (below(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // one byte, often one that matters to the parser
        if (!s.empty())
          s[below(s.size())] = !corpus_.special.empty() && below(2) ? corpus_.special[below(corpus_.special.size())]
                                                                    : byte();
        break;
      case 2:
      case 3:  // a token
        if (!corpus_.tokens.empty()) s.insert(position(s), pick(corpus_.tokens));
        else if (!s.empty()) s[below(s.size())] = byte();
        break;
      case 4: {  // delete a range
        std::size_t at = position(s);
        s.erase(at, below(std::min<std::size_t>(s.size() - at, 32) + 1));
        break;
      }
      case 5: {  // copy a range of itself elsewhere
        std::size_t at = position(s);
        std::string piece = s.substr(at, below(64));
        s.insert(position(s), piece);
        break;
      }
      case 6: {  // splice in a range of another seed
        const std::string& other = pick(corpus_.seeds);
        std::size_t at = position(other);
        s.insert(position(s), other.substr(at, below(96)));
        break;
      }
      case 7:  // a run of one byte
        s.insert(position(s), std::string(1 + below(200), byte()));
        break;
      default: {  // overwrite a little-endian number with an edge value
        static constexpr std::uint32_t edges[] = {0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fffffff, 0xffffffff};
        if (s.size() < 4) break;
        std::uint32_t v = edges[below(std::size(edges))];
        std::size_t at = below(s.size() - 3);
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
      }
    }
  }

  const FuzzCorpus& corpus_;
  std::mt19937 rng_;
};

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

int write_seeds(const FuzzCorpus& corpus, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (std::size_t i = 0; i < corpus.seeds.size(); ++i)
    std::ofstream(dir / ("seed" + std::to_string(i)), std::ios::binary) << corpus.seeds[i];
  std::cout << "wrote " << corpus.seeds.size() << " seeds to " << dir.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const FuzzCorpus& corpus = fuzz_corpus();
  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") return write_seeds(corpus, argv[2]);
  const long executions = argc > 1 ? std::strtol(argv[1], nullptr, 10) : corpus.iterations;
  const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20240611u);

  for (const auto& s : corpus.seeds) {
    if (corpus.seed_problem) {
      if (std::string problem = corpus.seed_problem(s); !problem.empty()) {
        std::cerr << corpus.name << ": a seed is refused: " << problem << "\n" << s << "\n";
        return 1;
      }
    }
    LLVMFuzzerTestOneInput(bytes(s), s.size());
  }
  Mutator mutator(corpus, seed);
  for (long i = 0; i < executions; ++i) {
    const std::string input = mutator.next();
    LLVMFuzzerTestOneInput(bytes(input), input.size());
  }
  std::cout << corpus.name << ": " << corpus.seeds.size() << " seeds and " << executions
            << " mutations, no fault\n";
  return 0;
}
