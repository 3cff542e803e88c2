/*
 * Serves the organiser's requests to see, check, install and roll back the web interface. Handlers
 * that run an operation first refuse with 409 if one is running, then pass a lambda to run_update,
 * which executes it on a worker and turns the service's errors into HTTP answers. Where an
 * operation needs the database, the lambda opens its own session on the worker and commits last,
 * so a throw skips the commit. Handlers that change the installed interface call ui_changed only
 * after that work has succeeded.
 */
#include "api/updates.hpp"

#include "api/form_file.hpp"
#include "core/text.hpp"
#include "db/database.hpp"
#include "services/update_service.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

namespace ombrix::api {

using Json = nlohmann::ordered_json;
using services::UpdateService;

namespace {

// Runs an update operation on the worker pool; its failures become 400 with
// their text (409 while another one runs).
template <class F>
Task<std::invoke_result_t<F>> run_update(F fn) {
  // Holds fn by reference: fn lives in this coroutine's frame, which stays alive while the
  // co_await below is suspended.
  auto guarded = [&]() -> std::invoke_result_t<F> {
    try {
      return fn();
    } catch (const services::UpdateBusy& e) {
      // Caught ahead of UpdateError, so a busy refusal keeps its 409 even if its type also counts
      // as an UpdateError. Exceptions of other types pass through unchanged.
      throw http::HttpError(409, e.what());
    } catch (const services::UpdateError& e) {
      throw http::HttpError(400, e.what());
    }
  };
  co_return co_await run_blocking(std::move(guarded));
}

std::string installed_message(const std::string& version) { return "UI installée: " + version; }

// The package form: one file part "zip", received into the system folder (at
// most UpdateService::MAX_PACKAGE_BYTES).
http::FormRules package_form(const UpdateService& updates) {
  // The null check means no file name is refused here. The rules are built once, with the route
  // table, so the receiving folder is fixed from then on.
  return file_form("zip", UpdateService::MAX_PACKAGE_BYTES, updates.updates_dir().parent_path(), nullptr);
}

// The received package, read whole (on a worker).
std::string read_package(const http::ReceivedFile& file) {
  std::ifstream in(file.path(), std::ios::binary);
  std::string package((std::istreambuf_iterator<char>(in)), {});
  // A file that cannot be opened has its fail bit set without end-of-file, so it throws here
  // instead of passing on an empty package.
  if (!in.good() && !in.eof()) throw std::runtime_error("lecture du paquet reçu");
  return package;
}

// Answered on the event loop, without waiting for a worker: another
// operation is running (the service's own gate still decides any race).
void refuse_if_busy(const UpdateService& updates) {
  // Only an early answer: an operation may still start between this test and the worker's turn,
  // and run_update then gives the same 409.
  if (updates.busy()) throw http::HttpError(409, services::UpdateBusy().what());
}

}  // namespace

// Each handler keeps its own copy of the context, but the engine and the service inside are
// references and must outlive the routes. The worker lambdas refer to the handler's copy, so the
// route table must also outlive requests in progress.
std::vector<http::Route> update_routes(const UpdateContext& c) {
  return {
      {"GET", "/admin/updates/status",
       [c](http::Request&) -> Task<http::Response> {
         // Bypasses run_update and the busy test, so this handler does not itself turn a status
         // request away during an operation.
         auto status = [&c] {
           auto session = c.engine.session();
           return c.updates.get_status(session);
         };
         const services::UpdateStatus s = co_await run_blocking(std::move(status));
         Json j;
         j["app_version"] = s.app_version;
         j["ui_version"] = s.ui_version;
         j["manifest_url"] = s.manifest_url;
         j["available_ui_version"] = s.available_ui_version;
         j["available_ui_url"] = s.available_ui_url;
         j["available_ui_sha256"] = s.available_ui_sha256;
         j["available_ui_source"] = s.available_ui_source;
         co_return http::Response::json(j);
       }},
      {"POST", "/admin/updates/manifest-url",
       [c](http::Request& req) -> Task<http::Response> {
         // With exceptions off, malformed text gives a discarded value, which is not an object and
         // so gets the same 422 as a list or a number.
         const auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
         if (!body.is_object())
           throw http::ValidationError::invalid("body", "", "Input should be a valid dictionary", "dict_type");
         std::string url;
         // A missing or null url becomes the empty string; another non-text value is stored as its
         // JSON text, so the number 42 becomes "42".
         if (auto it = body.find("url"); it != body.end() && !it->is_null())
           url = trim_blanks(it->is_string() ? it->get<std::string>() : it->dump());
         auto session = c.engine.session();
         c.updates.set_manifest_url(session, url);
         session.commit();
         co_return http::Response::json(Json{{"status", "ok"}, {"manifest_url", url}});
       }},
      {"POST", "/admin/updates/check",
       [c](http::Request&) -> Task<http::Response> {
         refuse_if_busy(c.updates);
         auto check = [&c] {
           auto session = c.engine.session();
           services::RemoteCheck r = c.updates.check_remote(session);
           session.commit();
           return r;
         };
         const services::RemoteCheck r = co_await run_update(std::move(check));
         co_return http::Response::json(Json{{"status", "ok"},
                                             {"message", "Manifest OK"},
                                             {"available_ui_version", r.available_ui_version},
                                             {"available_ui_url", r.available_ui_url},
                                             {"available_ui_sha256", r.available_ui_sha256},
                                             {"notes", r.notes}});
       }},
      {"POST", "/admin/updates/upload",
       [c](http::Request& req) -> Task<http::Response> {
         refuse_if_busy(c.updates);
         // Null means only that the size limit was passed; the other refusals are thrown by
         // form_file.
         const http::ReceivedFile* received = form_file(req, "zip");
         // The shift turns bytes into whole MiB: 52428800 would read as 50.
         if (!received)
           throw http::HttpError(413, "Paquet UI trop volumineux (max " +
                                          std::to_string(UpdateService::MAX_PACKAGE_BYTES >> 20) + " MiB)");
         auto install = [&c, received] {
           // Installs before opening the session, so a refused package leaves the settings
           // untouched.
           const services::InstallResult installed = c.updates.install_ui_zip_bytes(read_package(*received));
           auto session = c.engine.session(db::Durability::synced);
           // These four changes share one commit, so the remote offer is cleared and the source
           // marked local together.
           c.updates._set_setting(session, UpdateService::KEY_AVAILABLE_UI_VERSION, "");
           c.updates._set_setting(session, UpdateService::KEY_AVAILABLE_UI_URL, "");
           c.updates._set_setting(session, UpdateService::KEY_AVAILABLE_UI_SHA256, "");
           c.updates._set_setting(session, UpdateService::KEY_AVAILABLE_UI_SOURCE, "local");
           session.commit();
           return installed.version;
         };
         const std::string version = co_await run_update(std::move(install));
         // The callback is optional, and calling an empty std::function would throw.
         if (c.ui_changed) c.ui_changed();
         co_return http::Response::json(
             Json{{"status", "ok"}, {"message", installed_message(version)}, {"ui_version", version}});
       },
       http::BodyRules::received_form(package_form(c.updates))},
      {"POST", "/admin/updates/apply",
       [c](http::Request&) -> Task<http::Response> {
         refuse_if_busy(c.updates);
         auto apply = [&c] {
           // Unlike the upload, the session opens first because apply_remote works through it.
           auto session = c.engine.session(db::Durability::synced);
           std::string version = c.updates.apply_remote(session);
           session.commit();
           return version;
         };
         const std::string version = co_await run_update(std::move(apply));
         if (c.ui_changed) c.ui_changed();
         co_return http::Response::json(
             Json{{"status", "ok"}, {"message", installed_message(version)}, {"installed_ui_version", version}});
       }},
      {"POST", "/admin/updates/rollback",
       [c](http::Request&) -> Task<http::Response> {
         refuse_if_busy(c.updates);
         auto rollback = [&c] { return c.updates.rollback(); };
         const std::string name = co_await run_update(std::move(rollback));
         if (c.ui_changed) c.ui_changed();
         co_return http::Response::json(Json{{"status", "ok"}, {"message", "Rollback OK (" + name + ")"}});
       }},
      // The built-in interface again, the installed one kept as the newest backup.
      {"POST", "/admin/updates/builtin",
       [c](http::Request&) -> Task<http::Response> {
         refuse_if_busy(c.updates);
         auto restore = [&c] { return c.updates.restore_builtin(); };
         const std::string name = co_await run_update(std::move(restore));
         // An empty name means the built-in interface was already in place: nothing changed, so
         // ui_changed is not called.
         if (name.empty())
           co_return http::Response::json(
               Json{{"status", "ok"}, {"message", "Interface d'origine déjà en place"}, {"backup", ""}});
         if (c.ui_changed) c.ui_changed();
         co_return http::Response::json(Json{{"status", "ok"},
                                             {"message", "Interface d'origine rétablie (sauvegarde " + name + ")"},
                                             {"backup", name}});
       }},
  };
}

}  // namespace ombrix::api
