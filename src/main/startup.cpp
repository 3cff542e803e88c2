#include "main/startup.hpp"

#include "core/logging.hpp"
#include "platform/platform.hpp"

#include <spdlog/spdlog.h>

namespace ombrix {

fs::path find_app_dir(const fs::path& executable_dir) {
  std::error_code ec;
  if (!executable_dir.empty() && fs::is_directory(executable_dir / "app", ec)) return executable_dir / "app";
  return fs::path(OMBRIX_SOURCE_APP_DIR);
}

StartupResult run_startup(bool redirect_streams) {
  StartupResult result;
  result.executable_dir = platform::executable_path().parent_path();

  // 1. An installed program (its web interface beside it) works from its own folder.
  std::error_code ec;
  if (!result.executable_dir.empty() && fs::is_directory(result.executable_dir / "app", ec))
    fs::current_path(result.executable_dir, ec);

  // 2-3. Data root and its folders.
  fs::path root = platform_data_root(process_environment());
  result.paths = make_paths(root, find_app_dir(result.executable_dir));
  create_data_layout(result.paths);

  // 4. Data of the older layout, kept beside the executable.
  carry_over_legacy_data(result.executable_dir, result.paths);

  // 5. Locations for the settings record.
  publish_environment(result.paths);

  // 6. ombrix.ini
  result.config = load_or_create_config(result.paths.config_file());

  // 7. Logging.
  setup_logging(result.config.CONFIG_LOGS, result.paths.log_file());
  if (redirect_streams) redirect_standard_streams(result.config.CONFIG_LOGS);
  if (result.config.CONFIG_LOGS) {
    root_logger()->info("🏁 Démarrage (Port={}, Logs=ON)", result.config.CONFIG_PORT);
    if (!fs::exists(result.paths.STATIC_DIR, ec))
      root_logger()->error("🚨 Static introuvable : {}", result.paths.STATIC_DIR.string());
  }
  return result;
}

}  // namespace ombrix
