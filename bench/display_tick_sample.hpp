// The display_tick record the broadcast benchmark sends: the shape and size
// (about 500 bytes) of a real slideshow tick showing a guest's photo.
// server_ts carries the send time, which the load client compares with its
// own clock.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>

namespace bench {

inline double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

inline nlohmann::ordered_json display_tick_sample(double server_ts) {
  nlohmann::ordered_json item;
  item["id"] = 42;
  item["pseudo"] = "Camille";
  item["message"] = "Joyeux anniversaire ! Quelle soirée incroyable, merci à tous d'être venus";
  item["filename"] = "3f2a9c4e-8b1d-4e5f-9a7c-2d6b8e1f0a3c.jpg";
  item["filetype"] = "image";
  item["status"] = "approved";
  item["display_order"] = 7;
  item["duration"] = 0.0;
  item["timestamp"] = 1718400000.25;
  item["ip"] = "192.168.1.23";
  item["mac"] = "d3c1a2b4-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  nlohmann::ordered_json settings;
  settings["slideshow_interval"] = "8";
  settings["slideshow_enabled"] = "true";
  settings["video_paused"] = "false";
  settings["blindtest_enabled"] = "false";
  settings["blindtest_display_scores"] = "false";
  settings["brand_title"] = "Ombrix";
  nlohmann::ordered_json tick;
  tick["mode"] = "slideshow";
  tick["item"] = item;
  tick["current_item_id"] = 42;
  tick["current_index"] = 6;
  tick["elapsed_in_slide"] = 3.0;
  tick["server_ts"] = server_ts;
  tick["settings"] = settings;
  return tick;
}

}  // namespace bench
