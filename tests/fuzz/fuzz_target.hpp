// What each fuzz target gives besides LLVMFuzzerTestOneInput: its seed
// inputs and the pieces of syntax its mutations insert. The same target
// links with libFuzzer (coverage-guided, sanitizers on) or with the
// standalone driver of fuzz_main.cpp (fixed-seed mutations, under the tests).
//
// A target treats the refusals its parser is meant to give as the normal
// answer to bad input; a crash, another exception escaping, a hang or a
// broken invariant (it calls fuzz_fault) is a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

struct FuzzCorpus {
  std::string name;
  std::vector<std::string> seeds;
  std::vector<std::string> tokens;  // inserted whole by the mutations
  std::string special;              // single bytes that matter to the parser
  std::size_t max_size = 4096;      // longer mutations are cut
  long iterations = 20000;          // the standalone driver's default
  // Says what is wrong with a seed that must be accepted whole (empty: fine).
  std::function<std::string(const std::string&)> seed_problem = {};
};

// Defined by each target.
const FuzzCorpus& fuzz_corpus();

// An invariant broken: prints what and aborts (libFuzzer keeps the input).
[[noreturn]] void fuzz_fault(std::string_view what);

// A folder of this run for targets that write files: in memory (/dev/shm)
// where the system has it, so that syncs cost nothing; removed at exit.
const std::string& fuzz_scratch_folder();
