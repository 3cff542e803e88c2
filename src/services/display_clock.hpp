// What the rest of the server may ask of the display's clock, and nothing
// more: the slideshow implements both interfaces, and the areas above the
// services (the live hub's handlers, the display endpoints) hold them instead
// of the slideshow itself, so that its tick state and caches stay its own.
#pragma once

#include "db/database.hpp"
#include "db/models.hpp"
#include "db/settings_store.hpp"

#include <vector>

namespace ombrix::services {

// A tick run now, caches bypassed: the display page that has just joined its
// room does not wait for the next tick.
class DisplayTick {
 public:
  virtual ~DisplayTick() = default;
  virtual void force_tick() = 0;
};

// What the display's HTTP endpoints read: the settings as the clock sees them
// and a snapshot of everything it can show.
class DisplayFeed {
 public:
  struct Snapshot {
    settings_store::SettingsMap settings;
    std::vector<db::Post> playlist;  // the approved posts, in the organiser's order
  };

  virtual ~DisplayFeed() = default;
  // The settings, through the clock's short-lived cache.
  virtual settings_store::SettingsMap display_settings(db::DbSession& session) = 0;
  // Settings and approved posts read afresh (the caches are refreshed too).
  virtual Snapshot snapshot(db::DbSession& session) = 0;
};

}  // namespace ombrix::services
