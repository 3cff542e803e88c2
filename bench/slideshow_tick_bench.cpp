// The slideshow's once-a-second tick at steady state (caches warm, nothing
// changed, so no playlist goes out): the time one tick takes on the event
// loop for playlists of 10 to 2,000 posts, in order and shuffled.
//
//   slideshow_tick_bench [ticks]
//
// Times are the median of five runs of `ticks` ticks (default 2,000).
#include "db/models.hpp"
#include "db/schema.hpp"
#include "db/settings_store.hpp"
#include "hub/emitter.hpp"
#include "services/slideshow_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ombrix;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double microseconds_per_tick(std::size_t posts, bool shuffle, int ticks) {
  const fs::path folder = fs::temp_directory_path() / ("ombrix-tick-bench-" + std::to_string(posts));
  fs::remove_all(folder);
  fs::create_directories(folder);
  std::vector<double> runs;
  {
    db::Engine engine((folder / "ombrix.db").string());
    db::init_db(engine);
    {
      auto s = engine.session();
      for (std::size_t i = 0; i < posts; ++i) {
        db::Post p;
        p.pseudo = "Invité " + std::to_string(i);
        p.message = "Un message de taille ordinaire pour la soirée, numéro " + std::to_string(i);
        p.filename = std::to_string(i) + ".jpg";
        p.filetype = "image";
        p.status = "approved";
        p.ip = "192.168.1.20";
        db::posts::insert(s, p);
      }
      settings_store::_update_setting(s, "slideshow_shuffle", shuffle ? "true" : "false");
      settings_store::_update_setting(s, "client_title", "Soirée");
      s.commit();
    }
    hub::NullEmitter emitter;
    // Caches that never expire during a run: the steady state between reads.
    services::SlideshowService slideshow(engine, emitter, {1e9, 1e9, {}, 42});
    auto session = engine.session();
    slideshow._process_tick(session, true);
    for (int run = 0; run < 5; ++run) {
      const auto t0 = Clock::now();
      for (int i = 0; i < ticks; ++i) slideshow._process_tick(session);
      runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / ticks);
    }
  }
  fs::remove_all(folder);
  return median(runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int ticks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::printf("%8s  %14s  %14s\n", "posts", "in order (µs)", "shuffled (µs)");
  for (std::size_t posts : {10, 100, 500, 2000}) {
    std::printf("%8zu  %14.1f  %14.1f\n", posts, microseconds_per_tick(posts, false, ticks),
                microseconds_per_tick(posts, true, ticks));
  }
  return 0;
}
