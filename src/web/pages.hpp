// The HTML pages: which template each path renders with which context, the
// organiser's login and logout, the page context built from the settings (with
// its short-lived cache) and the two asset URL functions of the templates.
#pragma once

#include "core/config.hpp"
#include "db/database.hpp"
#include "db/settings_store.hpp"
#include "http/router.hpp"
#include "web/template_engine.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::web {

// One process-wide copy of the settings behind every page, read again once
// it is older than SETTINGS_CACHE_TTL_SECONDS (0 counts as 2). Writers never
// invalidate it: a change shows on pages at most one lifetime later.
class PageContextCache {
 public:
  using Clock = std::function<double()>;
  PageContextCache(const Settings& settings, Clock clock = {});

  // {"s": the settings map, "branding": {title, logo}, "join": {label,
  // qr_mode, custom_url, qr_enabled}}
  nlohmann::json get_page_context(db::DbSession& session);
  // The same context for a given settings map.
  static nlohmann::json page_context(const settings_store::SettingsMap& s, const Settings& settings);

 private:
  const Settings& settings_;
  Clock clock_;
  std::optional<settings_store::SettingsMap> cached_;
  double read_at_ = 0.0;
};

// "/static/css/main.css?v=1718400000" when the file exists, else without the query.
std::string static_url(const fs::path& static_dir, const std::string& filepath);
// The same below the installed web interface's static folder (/system/ui/static).
std::string ui_static_url(const fs::path& system_folder, const std::string& filepath);

// The template engine of the pages: the installed interface's templates first,
// then the built-in ones; static_url and ui_static_url available to every template.
std::unique_ptr<TemplateEngine> make_page_templates(const Paths& paths, const Settings& settings);
// The built-in templates alone: the organiser's pages fall back to them when
// the installed interface's ones fail, so the console stays within reach.
std::unique_ptr<TemplateEngine> make_builtin_templates(const Paths& paths, const Settings& settings);

// Renders every page template, as its route does, with the context of a
// GET from "localhost" over the settings map `s`, with the templates of
// `templates_folder` before the built-in ones. A web-interface package is
// checked so before it is installed. Empty when all render within the page
// budget; otherwise a French message naming the first template that fails.
std::optional<std::string> check_page_templates(const fs::path& templates_folder, const Paths& paths,
                                                const Settings& settings, const settings_store::SettingsMap& s,
                                                const RenderBudget& budget = kPageBudget);

struct PagesContext {
  const TemplateEngine& templates;
  const TemplateEngine& builtin_templates;
  db::Engine& engine;
  PageContextCache& page_context;
  const Settings& settings;  // project name, organiser's password, admin cookie
};

// Page routes, login and logout.
std::vector<http::Route> page_routes(const PagesContext& c);

}  // namespace ombrix::web
