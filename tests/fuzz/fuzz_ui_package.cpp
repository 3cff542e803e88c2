// Fuzz target of the web-interface package reader: the bytes are installed
// as an uploaded UI package. A refusal is an UpdateError with its text;
// whatever the package, nothing lands outside the system folder's `ui` and
// its backups, no staging folder is left behind, and `ui` is always a whole
// interface (the one before or the new one).
#include "fuzz_target.hpp"

#include "fuzz_zip.hpp"
#include "services/update_service.hpp"

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using ombrix::services::UpdateError;
using ombrix::services::UpdateService;

struct Fixture {
  fs::path root = fs::path(fuzz_scratch_folder()) / "ui-package";
  fs::path system = root / "system";
  double clock = 1.7e9;
  UpdateService service{system, "10.0.12",
                        UpdateService::Options{10.0, 20.0, [this] { return clock += 1.5; }, root, {}}};
  Fixture() { fs::create_directories(system); }
};

// The three entries of an interface (each a file or a folder).
bool whole_interface(const fs::path& ui) {
  return fs::exists(ui / "ui_manifest.json") && fs::exists(ui / "templates") && fs::exists(ui / "static");
}

void check(const Fixture& f) {
  for (const auto& e : fs::directory_iterator(f.root))
    if (e.path() != f.system) fuzz_fault("a package wrote beside the system folder");
  for (const auto& e : fs::directory_iterator(f.system)) {
    const std::string name = e.path().filename().string();
    if (name != "ui" && name != ".updates") fuzz_fault("a package left " + name + " in the system folder");
  }
  const fs::path staging = f.service.staging_dir();
  if (fs::exists(staging) && !fs::is_empty(staging)) fuzz_fault("a package left its staging folder behind");
  if (fs::exists(f.service.ui_dir()) && !whole_interface(f.service.ui_dir())) fuzz_fault("ui is not a whole interface");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  try {
    const auto result = f.service.install_ui_zip_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (result.version != f.service.current_ui_version()) fuzz_fault("an install answered another version");
  } catch (const UpdateError&) {
  }
  check(f);
  return 0;
}

const FuzzCorpus& fuzz_corpus() {
  const std::string manifest = "{\"ui_version\": \"2.1.0\", \"name\": \"Soirée\"}";
  static const FuzzCorpus corpus{
      .name = "ui_package",
      .seeds =
          {
              fuzz_zip({{"ui_manifest.json", manifest},
                        {"templates/", ""},
                        {"templates/display.html", "<p>{{ s.client_title }}</p>"},
                        {"static/css/main.css", "body{}"}}),
              fuzz_zip({{"pack/ui/ui_manifest.json", "{\"ui_version\": 3}"},
                        {"pack/ui/templates/a.html", "a"},
                        {"pack/ui/static/", ""}}),
              fuzz_zip({{"ui/ui_manifest.json", manifest}, {"ui/templates/x", ""}, {"ui/static/../../y", "z"}}),
              fuzz_zip({{"/etc/ui_manifest.json", "{}"}, {"templates/t", ""}, {"static/s", ""}}, true),
              fuzz_zip({{"ui_manifest.json", "[1]"}, {"templates/t", ""}, {"static/s", ""}}),
          },
      .tokens = {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "ui/", "templates/", "static/", "../", "/",
                 "ui_manifest.json", std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\0", 4)},
      .special = std::string("\x00\x01\x08\x14\x2d\x50\x4b\xff/.", 10),
      .max_size = 16384,
      .iterations = 5000,
  };
  return corpus;
}
