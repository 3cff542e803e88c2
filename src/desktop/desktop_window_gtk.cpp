// The launcher's windows on GTK 3 with WebKitGTK: the main window on the
// admin page, the display window on /display, and the bridge DesktopApi that
// the admin page's scripts reach as window.ombrixDesktop.
//
// The bridge is a script message handler with replies: the injected script
// below turns each call into a message {"op", "args"} on the channel
// "ombrix" and resolves its promise with the answer. Only pages of the
// server itself are answered.
#include "desktop/desktop_window.hpp"

#include "desktop/launcher.hpp"
#include "main/app.hpp"
#include "main/front_end.hpp"
#include "main/server_thread.hpp"
#include "platform/platform.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace ombrix::desktop {

namespace {

using json = nlohmann::json;

// The same word stands in the bridge script's messageHandlers lookup and in the signal detail that
// build_main_window connects. All three must agree, or calls from the page find no handler.
constexpr const char* kChannel = "ombrix";
// Used when the main window is closed by hand; the exit callback given to the update prompt passes
// zero instead.
constexpr std::chrono::milliseconds kStopGrace{500};

// Does nothing when the bridge is already there or the channel is not registered. Each function
// returns the promise of postMessage, and an omitted screen index is sent as an empty args list,
// which open_display reads as screen 0.
constexpr const char* kBridgeScript = R"js(
(function () {
  'use strict';
  if (window.ombrixDesktop || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.ombrix) return;
  const channel = window.webkit.messageHandlers.ombrix;
  const call = (op, args) => channel.postMessage({ op: op, args: args || [] });
  window.ombrixDesktop = Object.freeze({
    is_desktop: () => call('is_desktop'),
    get_screens: () => call('get_screens'),
    open_display: (screen_index) => call('open_display', screen_index === undefined ? [] : [screen_index]),
    close_display: () => call('close_display'),
  });
})();
)js";

// The display window, one for the whole process.
GtkWidget* g_display_window = nullptr;
GtkWidget* g_main_window = nullptr;
// Atomic because the update prompt's thread reads it while the GTK thread writes it.
std::atomic<bool> g_main_window_open{false};

// What the GTK callbacks need from run_windows, which fills it before any window exists. The
// pointers are borrowed; they stay valid because run_windows never returns to the owner of the
// objects.
struct Launcher {
  App* app = nullptr;
  ServerThread* server = nullptr;
  int port = 0;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};
Launcher g_launcher;

// Also covers a display window closed through the window manager: without it destroy_display would
// later destroy a widget that is already gone.
void forget_display(GtkWidget*, gpointer) { g_display_window = nullptr; }

void destroy_display() {
  if (g_display_window == nullptr) return;
  GtkWidget* w = g_display_window;
  g_display_window = nullptr;
  gtk_widget_destroy(w);
}

// Web views run as root only without WebKit's sandbox (its helper refuses
// root); an ordinary user keeps it.
WebKitWebContext* web_context() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // The static initialiser runs this on the first call only. WebKit accepts a sandbox change only
  // before its first web process starts, which holds because build_main_window comes here before
  // it creates the first view.
  static bool once = [&] {
    if (platform::running_with_full_rights()) webkit_web_context_set_sandbox_enabled(context, FALSE);
    return true;
  }();
  (void)once;
  return context;
}

// The index given to each screen is GDK's monitor number, the same number open_display expects
// back. Sizes are in GDK's application pixels, so a monitor 3840 pixels wide at scale 2 is listed
// as 1920.
json get_screens() {
  try {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) throw std::runtime_error("aucun affichage");
    json screens = json::array();
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      GdkRectangle geometry{0, 0, 0, 0};
      gdk_monitor_get_geometry(monitor, &geometry);
      const char* model = gdk_monitor_get_model(monitor);
      screens.push_back({{"index", i},
                         {"width", geometry.width > 0 ? geometry.width : 1920},
                         {"height", geometry.height > 0 ? geometry.height : 1080},
                         {"name", model && *model ? std::string(model) : "Écran " + std::to_string(i + 1)}});
    }
    return screens;
  } catch (const std::exception& e) {
    log_warning(std::string("get_screens() erreur: ") + e.what());
    // The page still gets one screen to offer, with index 0, rather than an error.
    return json::array({{{"index", 0}, {"width", 1920}, {"height", 1080}, {"name", "Écran principal"}}});
  }
}

json open_display(const json& args) {
  try {
    // Scripts have only one kind of number: 2 and 2.0 are the same integer.
    long long index = 0;
    // An absent or null argument keeps index 0. A value such as 2.5 or "2" throws here, before the
    // current display window is touched; the 1e15 bound keeps the cast to long long in range.
    if (!args.empty() && !args[0].is_null()) {
      const json& a = args[0];
      const bool integral = a.is_number_integer() || (a.is_number_float() && std::abs(a.get<double>()) < 1e15 &&
                                                      a.get<double>() == std::trunc(a.get<double>()));
      if (!integral) throw std::invalid_argument("screen_index doit être un entier");
      index = a.is_number_integer() ? a.get<long long>() : static_cast<long long>(a.get<double>());
    }
    // The old window goes first, so its destroy handler has already run when the new pointer is
    // stored and cannot clear it.
    destroy_display();
    GdkDisplay* display = gdk_display_get_default();
    const int n = display ? gdk_display_get_n_monitors(display) : 0;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Ombrix - Écran Géant");
    GtkWidget* view = webkit_web_view_new_with_context(web_context());
    // The big screen is a kiosk: its videos play with their sound without a click first.
    webkit_settings_set_media_playback_requires_user_gesture(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), FALSE);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(forget_display), nullptr);
    // The window also takes the whole monitor by itself, for a desktop whose
    // window manager does not do full screen.
    const bool chosen = index >= 0 && index < n;
    // An index outside the list is not an error: 5 with two monitors falls back to the primary
    // monitor, or to monitor 0 when none is marked primary.
    GdkMonitor* monitor = !display ? nullptr
                          : chosen ? gdk_display_get_monitor(display, static_cast<int>(index))
                          : gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                      : gdk_display_get_monitor(display, 0);
    if (monitor != nullptr) {
      GdkRectangle geometry;
      gdk_monitor_get_geometry(monitor, &geometry);
      gtk_window_move(GTK_WINDOW(window), geometry.x, geometry.y);
      gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
    }
    if (chosen)
      gtk_window_fullscreen_on_monitor(GTK_WINDOW(window), gtk_window_get_screen(GTK_WINDOW(window)),
                                       static_cast<int>(index));
    else
      gtk_window_fullscreen(GTK_WINDOW(window));
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (g_launcher.origin() + "/display").c_str());
    gtk_widget_show_all(window);
    g_display_window = window;
    log_info("Écran géant ouvert sur écran " + std::to_string(index));
    return {{"ok", true}};
  } catch (const std::exception& e) {
    log_error(std::string("open_display() erreur: ") + e.what());
    // A failure is returned as data, so the script's promise resolves with ok false and the text
    // instead of being rejected.
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Closing when no display is open also answers ok, so the page may call it at any time.
json close_display() {
  try {
    if (g_display_window != nullptr) {
      destroy_display();
      log_info("Écran géant fermé.");
    }
    return {{"ok", true}};
  } catch (const std::exception& e) {
    log_error(std::string("close_display() erreur: ") + e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

// The page that sent a message must be one of the server's own.
bool from_server_page(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  const std::string prefix = g_launcher.origin() + "/";
  return uri != nullptr && std::string(uri).rfind(prefix, 0) == 0;
}

// Runs on the GTK thread, so the operations may handle windows directly. Each path answers the
// reply once, with a value or an error, and returns TRUE to tell WebKit that the message was dealt
// with.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer view) {
  json answer;
  if (!from_server_page(WEBKIT_WEB_VIEW(view))) {
    webkit_script_message_reply_return_error_message(reply, "page étrangère au serveur");
    return TRUE;
  }
  json message;
  gchar* text = jsc_value_to_json(value, 0);
  // Parsing without exceptions turns malformed text into a discarded value, which is not an
  // object; op then stays empty and the message ends as an unknown operation. The type checks
  // below likewise keep json exceptions from passing through GTK's C code.
  message = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  const std::string op = message.is_object() && message.contains("op") && message["op"].is_string()
                             ? message["op"].get<std::string>()
                             : "";
  const json args = message.is_object() && message.contains("args") && message["args"].is_array() ? message["args"]
                                                                                                   : json::array();
  if (op == "is_desktop") {
    answer = true;
  } else if (op == "get_screens") {
    answer = get_screens();
  } else if (op == "open_display") {
    answer = open_display(args);
  } else if (op == "close_display") {
    answer = close_display();
  } else {
    webkit_script_message_reply_return_error_message(reply, ("opération inconnue : " + op).c_str());
    return TRUE;
  }
  // The answer is rebuilt as a script value in the context the message came from; the reference
  // created here is released once the reply has been given.
  JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), answer.dump().c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

// The flag falls first, so the prompt's thread sees the window as closed during the rest.
// gtk_main_quit then makes gtk_main return in run_windows, which ends the process.
void on_main_window_destroyed(GtkWidget*, gpointer) {
  g_main_window_open = false;
  g_main_window = nullptr;
  log_info("Fenêtre principale fermée -> arrêt serveur");
  try {
    destroy_display();
  } catch (...) {
  }
  g_launcher.server->stop();
  gtk_main_quit();
}

void build_main_window() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injection at document start puts window.ombrixDesktop in place before the page's own scripts
  // run; frames inside the page do not receive it.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);

  // Both properties can be set only at construction, hence g_object_new with the two together.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                            "user-content-manager", content, nullptr));
  // The view is passed as user data so that on_bridge_message can check which page it is showing.
  g_signal_connect(content, "script-message-with-reply-received::ombrix", G_CALLBACK(on_bridge_message), view);
  g_object_unref(content);

  g_main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_main_window), "Ombrix");
  gtk_window_set_default_size(GTK_WINDOW(g_main_window), 1200, 800);
  gtk_widget_set_size_request(g_main_window, 1000, 700);
  gtk_container_add(GTK_CONTAINER(g_main_window), view);
  g_signal_connect(g_main_window, "destroy", G_CALLBACK(on_main_window_destroyed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (g_launcher.origin() + "/admin").c_str());
  gtk_widget_show_all(g_main_window);
  g_main_window_open = true;
}

// Runs once the event loop has started: the update prompt on its own thread,
// after one second.
gboolean start_update_prompt(gpointer) {
  // The callbacks capture nothing and go through the globals, so they remain usable on the
  // detached thread after this function has returned.
  UpdatePromptContext context{g_launcher.app->paths, g_launcher.app->settings,
                              [] { return g_main_window_open.load(); }, [] { g_launcher.server->stop(); },
                              [](int status) { stop_server_and_exit(*g_launcher.server, std::chrono::milliseconds(0), status); }};
  std::thread([context = std::move(context)] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    _check_updates_prompt(context);
  }).detach();
  // Removes the idle source after one run; kept, it would start another prompt thread at each idle
  // turn.
  return G_SOURCE_REMOVE;
}

}  // namespace

// Must be called on the thread that owns GTK. The steps run in order: wait for the server while
// the loop turns, build the main window, queue the prompt, then stay in gtk_main until the window
// is destroyed.
void run_windows(App& app, ServerThread& server, int port, const std::function<void()>& wait_for_server) {
  g_launcher = Launcher{&app, &server, port};
  std::atomic<bool> waited{false};
  std::thread waiting([&] {
    wait_for_server();
    waited = true;
    // The iteration below blocks until something happens, so it has to be woken once the flag is
    // set. A wake-up that arrives between the test of the flag and the wait is kept by GLib and
    // ends that wait.
    g_main_context_wakeup(nullptr);
  });
  while (!waited) g_main_context_iteration(nullptr, TRUE);
  // The thread uses this function's locals by reference, so it is joined before going on.
  waiting.join();
  build_main_window();
  // Queued after the window is built, so g_main_window_open is already true when the prompt's
  // thread starts.
  g_idle_add(start_update_prompt, nullptr);
  gtk_main();
  // All windows closed: the process ends, giving the server a moment.
  stop_server_and_exit(server, kStopGrace, 0);
}

}  // namespace ombrix::desktop
