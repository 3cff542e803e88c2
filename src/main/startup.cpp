#include "main/startup.hpp"

#include "core/logging.hpp"
#include "platform/network.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"

#include <spdlog/spdlog.h>

namespace ombrix {

fs::path find_app_dir(const fs::path& executable_dir) {
  std::error_code ec;
  if (!executable_dir.empty() && fs::is_directory(executable_dir / "app", ec)) return executable_dir / "app";
  return fs::path(OMBRIX_SOURCE_APP_DIR);
}

namespace {

// An installed program (its web interface beside it) works from its own
// folder, where .env is looked for.
void work_in_install_folder(const fs::path& executable_dir) {
  std::error_code ec;
  if (!executable_dir.empty() && fs::is_directory(executable_dir / "app", ec)) fs::current_path(executable_dir, ec);
}

// The data root and its four folders.
Paths prepare_data_root(const fs::path& executable_dir) {
  Paths paths = make_paths(platform_data_root(process_environment()), find_app_dir(executable_dir));
  create_data_layout(paths);
  return paths;
}

void start_logging(const StartupResult& result, bool redirect_streams) {
  setup_logging(result.config.CONFIG_LOGS, result.paths.log_file());
  if (redirect_streams) redirect_standard_streams(result.config.CONFIG_LOGS);
  if (!result.config.CONFIG_LOGS) return;
  root_logger()->info("🏁 Démarrage (Port={}, Logs=ON)", result.config.CONFIG_PORT);
  std::error_code ec;
  if (!fs::exists(result.paths.STATIC_DIR, ec))
    root_logger()->error("🚨 Static introuvable : {}", platform::path_to_utf8(result.paths.STATIC_DIR));
}

}  // namespace

StartupResult run_startup(bool redirect_streams) {
  StartupResult result;
  result.executable_dir = platform::executable_path().parent_path();
  platform::raise_open_file_limit();  // the connections a venue brings, before any is accepted
  work_in_install_folder(result.executable_dir);
  result.paths = prepare_data_root(result.executable_dir);
  carry_over_legacy_data(result.executable_dir, result.paths);  // the older layout, beside the executable
  publish_environment(result.paths);                             // the locations the settings record reads
  result.config = load_or_create_config(result.paths.config_file());
  start_logging(result, redirect_streams);
  return result;
}

}  // namespace ombrix
