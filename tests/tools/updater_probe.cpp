// Drives the application updater from the command line for the end-to-end
// tests, the way the desktop launcher does: each call on a thread of its own,
// with no event loop.
//
//   updater_probe verify URL PUBLIC_KEY_B64 [TIMEOUT]   -> {"ok": true, "version": ...} or {"ok": false, "error": ...}
//   updater_probe download URL SHA256 [TIMEOUT]          -> {"ok": true, "path": ...} or {"ok": false, "error": ...}
//   updater_probe canonical FILE                         -> the canonical bytes of the manifest in FILE
#include "services/updater.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

using namespace ombrix::services::updater;

namespace {

int usage() {
  std::cerr << "usage: updater_probe verify URL KEY [TIMEOUT] | download URL SHA256 [TIMEOUT] | canonical FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  if (command == "canonical") {
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    try {
      std::cout << _canonical_bytes(text.str());
      return 0;
    } catch (const UpdaterError& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  if (argc < 4 || (command != "verify" && command != "download")) return usage();
  const std::string url = argv[2], arg = argv[3];
  const double timeout = argc > 4 ? std::stod(argv[4]) : (command == "verify" ? 10.0 : 30.0);

  nlohmann::json answer;
  std::thread worker([&] {
    try {
      if (command == "verify") {
        const UpdateInfo info = fetch_and_verify_manifest(url, arg, timeout);
        answer = {{"ok", true}, {"version", info.version}, {"setup_url", info.setup_url},
                  {"sha256", info.sha256}, {"notes", info.notes}};
      } else {
        answer = {{"ok", true}, {"path", download_update(url, arg, timeout).string()}};
      }
    } catch (const UpdaterError& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
  });
  worker.join();
  std::cout << answer.dump() << "\n";
  return 0;
}
