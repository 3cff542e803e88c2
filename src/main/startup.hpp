// The first thing the process does, before any socket is opened: working
// folder, data root and its folders, carry-over of older data, published
// environment values, ombrix.ini, logging.
#pragma once

#include "core/config.hpp"

namespace ombrix {

struct StartupResult {
  Paths paths;
  IniConfig config;
  fs::path executable_dir;
};

// In this order: the working folder, the data root and its folders, the
// carry-over of older data, the published environment values, ombrix.ini,
// logging. Throws when the data root's folders cannot be created.
// `redirect_streams` sends standard output and error into the log (or to
// nothing when logging is off), as the server process does.
StartupResult run_startup(bool redirect_streams);

// The built-in web interface: app/ beside the executable, else the one of the
// source tree the program was built from.
fs::path find_app_dir(const fs::path& executable_dir);

}  // namespace ombrix
