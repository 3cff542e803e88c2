// Helpers every fuzz target links, whichever driver runs it.
#include "fuzz_target.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

// Gives the targets a way to stop the process on a broken invariant and one scratch folder per
// process, made on first use and shared by later calls.
void fuzz_fault(std::string_view what) {
  std::cerr << "fuzz fault: " << what << std::endl;
  std::abort();
}

namespace {

struct Scratch {
  fs::path folder;
  Scratch() {
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    folder = base / ("ombrix-fuzz-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

}  // namespace

const std::string& fuzz_scratch_folder() {
  static const Scratch scratch;
  // Initialised after scratch, so the folder exists before its path is handed out.
  static const std::string path = scratch.folder.string();
  return path;
}
