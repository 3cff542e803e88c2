/*
 * Serves the HTML pages: a cached copy of the settings becomes a JSON context, each page receives
 * the members its row in kPages names, and a template engine renders the result. A request passes
 * the admin guard where its page has one, then goes through get_page_context, full_page_context,
 * page_members and render_page. check_page_templates runs the same table and context builders
 * against a candidate template folder, with no request or database, so a row added to kPages is
 * both routed and checked. Login and logout stand outside the table and only add or remove the
 * session cookie.
 */
#include "web/pages.hpp"

#include "core/logging.hpp"
#include "core/security.hpp"
#include "db/models.hpp"
#include "db/setting_keys.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "web/session.hpp"
#include "web/template_engine.hpp"

namespace ombrix::web {

// ---------------------------------------------------------------- page context

PageContextCache::PageContextCache(const Settings& settings, Clock clock)
    : settings_(settings), clock_(std::move(clock)) {}

// Only the settings map is cached; the context is built anew on each call, so callers may change
// what they get. The first call always reads, whatever the clock says, because cached_ is still
// empty. The comparison is strict: with a lifetime of 2 seconds and a read at 100.0, a call at
// 102.0 still uses the copy and one at 102.5 reads again.
nlohmann::json PageContextCache::get_page_context(db::DbSession& session) {
  const double now = clock_ ? clock_() : db::now_seconds();
  if (!cached_ || now - read_at_ > Settings::effective_ttl(settings_.SETTINGS_CACHE_TTL_SECONDS)) {
    // The time is recorded only after the read succeeds: if read_all throws, the old copy and its
    // age both stay, and the next call tries again.
    cached_ = settings_store::read_all(session);
    read_at_ = now;
  }
  return page_context(*cached_, settings_);
}

nlohmann::json PageContextCache::page_context(const settings_store::SettingsMap& s, const Settings& settings) {
  auto get = [&](std::string_view key) { return settings_store::lookup(s, key); };
  // Two kinds of fallback are in use below. This one also replaces a stored empty string, while a
  // plain value_or replaces only a missing key: an empty JOIN_QR_MODE gives the default mode, but
  // an empty CLIENT_TITLE stays an empty title.
  auto non_empty_or = [&](std::string_view key, std::string fallback) {
    auto v = get(key);
    return v && !v->empty() ? *v : fallback;
  };

  nlohmann::json context;
  // Made an object up front so that an empty settings map gives {} and not null; page_members
  // erases keys from it, which the JSON library refuses on null.
  context["s"] = nlohmann::json::object();
  for (const auto& [k, v] : s) context["s"][k] = v;
  context["branding"] = {
      {"title", get(keys::CLIENT_TITLE).value_or(settings.PROJECT_NAME)},
      {"logo", get(keys::CLIENT_LOGO).value_or(std::string(defaults::CLIENT_LOGO))},
  };
  context["join"] = {
      {"label", settings_store::join_label(s, settings.PROJECT_NAME)},
      {"qr_mode", non_empty_or(keys::JOIN_QR_MODE, std::string(defaults::JOIN_QR_MODE))},
      {"custom_url", get(keys::JOIN_CUSTOM_URL).value_or(std::string(defaults::JOIN_CUSTOM_URL))},
      {"qr_enabled", non_empty_or(keys::DISPLAY_QR_ENABLED, std::string(defaults::PAGE_QR_ENABLED))},
  };
  // Guests learn whether posts are reviewed before they show, never the
  // moderation settings themselves.
  context["posts_review"] = settings_store::posts_review_text(settings_store::posts_review(s));
  return context;
}

// ---------------------------------------------------------------- asset URLs

namespace {

// Appends the file's modification time as ?v=, so that a changed file gets a new URL and browsers
// don't reuse their cached copy. A URL comes back in every case: a missing file just goes without
// the query, and other file errors are logged with error_line in front.
std::string versioned(const std::string& prefix, const fs::path& folder, const std::string& filepath,
                      const char* error_line) {
  std::string url = prefix + filepath;
  std::error_code ec;
  const platform::FileInfo info = platform::path_info(folder / platform::path_from_utf8(filepath), ec);
  if (!ec) {
    // A folder or other special file exists too but gets no version.
    if (info.regular) url += "?v=" + std::to_string(info.modified_seconds());
  } else if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    log_warning(std::string(error_line) + ec.message());
  }
  return url;
}

}  // namespace

std::string static_url(const fs::path& static_dir, const std::string& filepath) {
  return versioned("/static/", static_dir, filepath, "Erreur versioning static: ");
}

std::string ui_static_url(const fs::path& system_folder, const std::string& filepath) {
  return versioned("/system/ui/static/", system_folder / "ui" / "static", filepath, "Erreur versioning ui static: ");
}

namespace {

std::unique_ptr<TemplateEngine> make_templates(std::vector<fs::path> folders, const Paths& paths,
                                               const Settings& settings) {
  auto engine = std::make_unique<TemplateEngine>(std::move(folders));
  // A template calling either function without arguments gets the bare prefix, such as "/static/",
  // rather than an error.
  auto text_arg = [](const std::vector<TemplateValue>& args) {
    return args.empty() ? std::string() : args.front().text();
  };
  // The folder is captured by value, here and below, so the engine keeps no reference to paths or
  // settings once this function has returned.
  engine->add_function("static_url", [static_dir = paths.STATIC_DIR, text_arg](const std::vector<TemplateValue>& args) {
    return TemplateValue(static_url(static_dir, text_arg(args)));
  });
  engine->add_function("ui_static_url",
                       [system = settings.system_folder(), text_arg](const std::vector<TemplateValue>& args) {
                         return TemplateValue(ui_static_url(system, text_arg(args)));
                       });
  return engine;
}

}  // namespace

std::unique_ptr<TemplateEngine> make_page_templates(const Paths& paths, const Settings& settings) {
  return make_templates({settings.system_folder() / "ui" / "templates", paths.TEMPLATES_DIR}, paths, settings);
}

std::unique_ptr<TemplateEngine> make_builtin_templates(const Paths& paths, const Settings& settings) {
  return make_templates({paths.TEMPLATES_DIR}, paths, settings);
}

// ---------------------------------------------------------------- routes

namespace {

// The login form holds one password: a few KiB are plenty.
constexpr std::size_t kLoginBodyLimit = 8 * 1024;
constexpr const char* kNoPasswordError = "Aucun mot de passe n'est configuré : la connexion est impossible.";

nlohmann::json request_json(const std::string& host, const std::string& method, const std::string& target,
                            const std::string& path, const std::string& query) {
  std::string base = "http://" + host;
  return {
      {"url", base + target}, {"base_url", base + "/"}, {"path", path}, {"query_string", query}, {"method", method},
  };
}

nlohmann::json request_json(const http::Request& req) {
  return request_json(req.header("host").value_or("localhost"), req.method, req.target, req.path, req.raw_query);
}

// The members of a page's context, by name, from the full context.
nlohmann::json pick(const nlohmann::json& full, std::initializer_list<const char*> members) {
  // Names absent from the full context are skipped, since reading a missing key from a const JSON
  // object is undefined. The values are copied, so a caller can trim the result without touching
  // the full context.
  nlohmann::json ctx = nlohmann::json::object();
  for (const char* m : members)
    if (full.contains(m)) ctx[m] = full[m];
  return ctx;
}

// An initializer_list doesn't own its elements, and copying a Page copies only the pointer to
// them. The handlers' copies stay valid because the rows of kPages, arrays included, last as long
// as the program; a Page made inside a function would not.
struct Page {
  const char* path;
  const char* template_name;
  bool admin;
  std::initializer_list<const char*> members;
};

// The admin flag decides two things: whether the route demands the organiser's session, and
// whether "s" keeps the private keys. An admin page's template must also be named in console_page
// to get the built-in fallback.
const Page kPages[] = {
    {"/", "client.html", false, {"request", "s", "branding", "join", "server_name", "posts_review"}},
    {"/display", "display.html", false, {"request", "branding", "join", "server_name"}},
    {"/admin", "admin.html", true, {"request", "s", "branding", "join", "server_name"}},
    {"/login", "login.html", false, {"request", "branding", "join", "server_name", "admin_password_missing"}},
    {"/blindtest/inscription", "blindtest_inscription.html", false, {"request", "branding"}},
    {"/blindtest/buzzer", "blindtest_buzzer.html", false, {"request", "branding"}},
    {"/blindtest/proposer-equipe", "blindtest_propose_team.html", false, {"request", "branding"}},
    {"/admin/blindtest", "admin_blindtest.html", true, {"request", "s", "branding"}},
    {"/galerie", "gallery.html", false, {"request", "s", "branding", "join", "server_name"}},
    {"/admin/cartes", "table_cards.html", true, {"request", "branding", "join", "server_name"}},
};
// What login.html gets after a refused password; "error" is added after picking. The set differs
// from the GET row of /login, which is why check_page_templates renders that template a second
// time.
constexpr std::initializer_list<const char*> kLoginErrorMembers = {"request", "branding", "join",
                                                                   "admin_password_missing"};
constexpr const char* kLoginError = "Mot de passe incorrect";

// Every member a page may be given; each route picks its own.
nlohmann::json full_page_context(nlohmann::json page_context, nlohmann::json request, const Settings& settings) {
  // page_context is a by-value copy, so check_page_templates can pass the same base context for
  // page after page.
  page_context["request"] = std::move(request);
  page_context["server_name"] = settings.PROJECT_NAME;
  // Nobody can log in on a server without an organiser password: the login
  // page says so.
  page_context["admin_password_missing"] = settings.ADMIN_PASSWORD.empty();
  return page_context;
}

// The context of one page from the full one. Visitors' pages get the
// settings without the organiser's private keys.
nlohmann::json page_members(const Page& page, const nlohmann::json& full) {
  // The keys are erased from the picked copy, never from the full context, and a key the settings
  // don't hold is simply passed over.
  nlohmann::json ctx = pick(full, page.members);
  if (!page.admin && ctx.contains("s"))
    for (std::string_view key : keys::PRIVATE_KEYS) ctx["s"].erase(std::string(key));
  return ctx;
}

// The organiser's pages and the login page that leads to them: they fall
// back to the built-in templates when the installed ones fail.
bool console_page(const std::string& template_name) {
  return template_name == "login.html" || template_name == "admin.html" || template_name == "admin_blindtest.html" ||
         template_name == "table_cards.html";
}

// A page, or 500 when its template fails (logged with the template's name).
http::Response render_page(const PagesContext& c, const std::string& name, const nlohmann::json& context) {
  // The response is made only once render has returned, so a template failing halfway sends no
  // partial page. Only TemplateError is handled here; other exceptions go on to the caller.
  try {
    return http::Response::html(c.templates.render(name, context));
  } catch (const TemplateError& e) {
    log_error("Erreur d'affichage du modèle " + name + " : " + e.what());
  }
  if (console_page(name)) {
    try {
      // The second attempt uses the same context, so the built-in templates must manage with the
      // same members.
      return http::Response::html(c.builtin_templates.render(name, context));
    } catch (const TemplateError& e) {
      log_error("Erreur d'affichage du modèle d'origine " + name + " : " + e.what());
    }
  }
  return http::Response::detail(500, "Erreur interne du serveur");
}

}  // namespace

std::optional<std::string> check_page_templates(const fs::path& templates_folder, const Paths& paths,
                                                const Settings& settings, const settings_store::SettingsMap& s,
                                                const RenderBudget& budget) {
  const auto templates = make_templates({templates_folder, paths.TEMPLATES_DIR}, paths, settings);
  const nlohmann::json context = PageContextCache::page_context(s, settings);
  auto failure = [](const std::string& name, const TemplateError& e) {
    return "Le modèle " + name + " du paquet ne peut pas être affiché : " + e.what();
  };
  // Goes through page_members as the routes do, so a visitor's template that fails without the
  // private keys fails here too. The first failure ends the check.
  for (const Page& page : kPages) {
    const nlohmann::json full =
        full_page_context(context, request_json("localhost", "GET", page.path, page.path, ""), settings);
    try {
      templates->render(page.template_name, page_members(page, full), budget);
    } catch (const TemplateError& e) {
      return failure(page.template_name, e);
    }
  }
  // The page shown after a wrong password, which no row of kPages covers.
  nlohmann::json login = pick(full_page_context(context, request_json("localhost", "POST", "/login", "/login", ""),
                                                settings),
                              kLoginErrorMembers);
  login["error"] = kLoginError;
  try {
    templates->render("login.html", login, budget);
  } catch (const TemplateError& e) {
    return failure("login.html", e);
  }
  return std::nullopt;
}

std::vector<http::Route> page_routes(const PagesContext& c) {
  std::vector<http::Route> routes;
  // The handlers copy c, but its members are references: the engines, the database, the cache and
  // the settings must outlive the routes.
  auto render = [c](const std::string& name, const nlohmann::json& context) { return render_page(c, name, context); };
  auto full_context = [c](const http::Request& req) {
    auto session = c.engine.session();
    return full_page_context(c.page_context.get_page_context(session), request_json(req), c.settings);
  };

  for (const Page& page : kPages) {
    routes.push_back({"GET", page.path, [c, page, render, full_context](http::Request& req) -> Task<http::Response> {
                        // The guard comes first: a refused request touches no database.
                        if (page.admin && !get_current_admin(req, c.settings))
                          co_return http::Response::redirect("/login", 307);
                        co_return render(page.template_name, page_members(page, full_context(req)));
                      }});
  }

  // Login: the password form posts here.
  routes.push_back({"POST", "/login", [c, render, full_context](http::Request& req) -> Task<http::Response> {
                      auto form = req.form();
                      auto field = form.find("password");
                      // An absent field and an empty one are both reported as a missing field,
                      // before any password is compared.
                      if (field == form.end() || field->second.empty())
                        throw http::ValidationError::missing("body", "password");
                      const std::string& expected = c.settings.ADMIN_PASSWORD;
                      // A plain == may return sooner the earlier the strings differ, and its
                      // timing would hint at how much of the password was right.
                      if (!expected.empty() && security::constant_time_equals(field->second, expected)) {
                        // 303 makes the browser fetch /admin with GET; 307 would repeat the POST,
                        // and only a GET route is registered for /admin here.
                        http::Response r = http::Response::redirect("/admin", 303);
                        // "admin": true is what get_current_admin looks for on later requests.
                        create_session_cookie(r, {{"admin", true}}, c.settings);
                        co_return r;
                      }
                      nlohmann::json ctx = pick(full_context(req), kLoginErrorMembers);
                      // Without a configured password no try can succeed: say so rather than blame the try.
                      ctx["error"] = expected.empty() ? kNoPasswordError : kLoginError;
                      co_return render("login.html", ctx);
                    },
                    http::BodyRules::buffered(kLoginBodyLimit)});

  routes.push_back({"GET", "/admin/logout", [](http::Request&) -> Task<http::Response> {
                      // The redirect itself carries the cookie's removal, so the browser has
                      // dropped it by the time it asks for "/".
                      http::Response r = http::Response::redirect("/", 307);
                      delete_session_cookie(r);
                      co_return r;
                    }});
  return routes;
}

}  // namespace ombrix::web
