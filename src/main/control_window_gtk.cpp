// The control window on GTK 3. Its look is one style sheet (below); the
// labels share the window's background, the buttons are flat coloured
// blocks with white text.
#include "main/control_window.hpp"

#include "core/logging.hpp"
#include "main/app.hpp"
#include "main/front_end.hpp"
#include "main/server_thread.hpp"
#include "platform/desktop.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace ombrix {

namespace {

constexpr int kWidth = 380;
constexpr int kHeight = 250;
// The pause between stopping the server and ending the process.
constexpr std::chrono::milliseconds kStopGrace{500};

// The # selectors match the names set with gtk_widget_set_name and the dotted ones the classes
// given by add_class, so both sides must change together. The rule with .stopping is the more
// specific one and therefore wins over the green status.
constexpr const char* kStyle = R"css(
window.ombrix-control { background-color: #f0f0f0; }
label.ombrix-info { background-color: #f0f0f0; }
#ombrix-title { font: bold 16pt Helvetica; color: #333; }
#ombrix-status { color: green; }
#ombrix-status.stopping { color: orange; }
#ombrix-address { font: 10pt Arial; color: #666; }
button.ombrix-action {
  color: white; padding: 4px 10px; border: none; border-radius: 0;
  background-image: none; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none;
}
button.ombrix-action label { color: white; }
#ombrix-admin { background-color: #2196F3; }
#ombrix-logs { background-color: #607D8B; }
#ombrix-quit { background-color: #f44336; }
)css";

// Owns the server thread and the window. Its address is handed to GTK as callback data, so the
// object must not move once build has run.
class ControlWindow {
 public:
  explicit ControlWindow(App& app) : app_(app), server_(app, app.config.CONFIG_PORT, app.config.CONFIG_LOGS) {}

  // Neither way out returns: quit ends the process from within gtk_main, and a failure falls
  // through to crash_global with its message in crash_.
  [[noreturn]] void run() {
    try {
      // Started before the window is built, so a server that fails to start never shows one that
      // says it is active.
      server_.start();
      build();
      gtk_main();
    } catch (const std::exception& e) {
      crash_ = e.what();
    }
    crash_global(server_, crash_, kStopGrace);
  }

 private:
  std::string address() const { return control_address(app_); }

  static void add_class(GtkWidget* w, const char* name) { gtk_style_context_add_class(gtk_widget_get_style_context(w), name); }

  GtkWidget* info_label(const char* id, const std::string& text, int above, int below) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_name(label, id);
    add_class(label, "ombrix-info");
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(label, above);
    gtk_widget_set_margin_bottom(label, below);
    return label;
  }

  GtkWidget* action_button(const char* id, const char* text, void (ControlWindow::*action)()) {
    GtkWidget* button = gtk_button_new_with_label(text);
    gtk_widget_set_name(button, id);
    add_class(button, "ombrix-action");
    // GTK gets a pointer to this element, which holds only while the vector does not reallocate;
    // build reserves the room beforehand.
    actions_.push_back({this, action});
    g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), &actions_.back());
    return button;
  }

  void build() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen holds its own reference to the provider, so only ours is dropped here.
    g_object_unref(css);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Ombrix Server");
    add_class(window_, "ombrix-control");
    // A window that cannot be resized takes its size from its request, so this line, not the
    // default size, keeps it at 380 by 250 or more.
    gtk_widget_set_size_request(window_, kWidth, kHeight);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_valign(column, GTK_ALIGN_START);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(window_), column);

    gtk_box_pack_start(GTK_BOX(column), info_label("ombrix-title", "Ombrix", 20, 5), FALSE, FALSE, 0);
    status_ = info_label("ombrix-status",
                         std::string("✅ Serveur actif") + (app_.config.CONFIG_LOGS ? "" : " (Logs OFF)"), 5, 5);
    gtk_box_pack_start(GTK_BOX(column), status_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), info_label("ombrix-address", "Accessible via :\n" + address(), 5, 5), FALSE,
                       FALSE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
    gtk_widget_set_halign(row, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(row, 20);
    gtk_widget_set_margin_bottom(row, 20);
    // One place for each button below. With a fourth button and still 3 here, push_back could move
    // the actions and leave the earlier buttons with dangling pointers.
    actions_.reserve(3);
    gtk_box_pack_start(GTK_BOX(row), action_button("ombrix-admin", "Site (Admin)", &ControlWindow::open_admin), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), action_button("ombrix-logs", "Logs", &ControlWindow::open_logs), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), action_button("ombrix-quit", "Quitter", &ControlWindow::quit), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), row, FALSE, FALSE, 0);

    gtk_widget_show_all(window_);
  }

  void open_admin() { open_admin_page(app_); }
  void open_logs() { open_log_file(app_); }

  // "Quitter" and the window's close button.
  [[noreturn]] void quit() {
    gtk_label_set_text(GTK_LABEL(status_), "Arrêt...");
    add_class(status_, "stopping");
    // The main loop does not run again after this, so the pending events are worked off by hand;
    // otherwise the new status would not be painted before the server stops.
    gtk_widget_queue_draw(window_);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    // Sends the buffered drawing requests to the display now, as no later loop turn will.
    gdk_display_flush(gdk_display_get_default());
    server_.stop();
    // g_usleep counts in microseconds: 500 ms times 1000 gives 500000.
    g_usleep(static_cast<gulong>(kStopGrace.count()) * 1000);
    gtk_widget_destroy(window_);
    // The grace is zero because the pause has already been taken above, with the window still
    // visible.
    stop_server_and_exit(server_, std::chrono::milliseconds(0), 0);
  }

  // GTK calls back through C frames, which an exception must not cross: a
  // failure ends the event loop and is reported as "Crash Global".
  void guarded(const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      crash_ = e.what();
      // Makes gtk_main return in run, which then reports the message kept in crash_.
      gtk_main_quit();
    }
  }

  // A signal handler gets a single data pointer, so the window and the method to run on it travel
  // together.
  struct Action {
    ControlWindow* window;
    void (ControlWindow::*run)();
  };

  static void on_clicked(GtkButton*, gpointer data) {
    auto* action = static_cast<Action*>(data);
    action->window->guarded([action] { (action->window->*action->run)(); });
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<ControlWindow*>(data);
    self->guarded([self] { self->quit(); });
    // Reached only when quit has thrown, as it does not return. TRUE keeps GTK from destroying the
    // window by default.
    return TRUE;
  }

  App& app_;
  ServerThread server_;
  GtkWidget* window_ = nullptr;
  GtkWidget* status_ = nullptr;
  std::vector<Action> actions_;
  std::optional<std::string> crash_;
};

}  // namespace

bool control_window_available() { return true; }

void start_gui_app(App& app) {
  // The optional delays construction until the app is at hand, and emplace builds the window in
  // place, so the pointers it later gives to GTK stay valid.
  static std::optional<ControlWindow> window;
  window.emplace(app);
  window->run();
}

}  // namespace ombrix
