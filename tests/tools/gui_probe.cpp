// A window probe for the desktop tests, loaded into a GTK program under test
// with LD_PRELOAD; the program itself carries no test hook.
//
// With OMBRIX_GUI_PROBE naming a folder, it adds a timer to the program's
// main loop that, every 100 ms:
//   - writes FOLDER/dump.txt (replaced at once, only when it changed): every
//     toplevel window with its title, X window id, size, state and widget tree
//     (type, name, text, colours, font, margins, spacing, position), the
//     address shown by a web view;
//   - runs each request FOLDER/cmd-ID.json {"title": window title, "code":
//     JavaScript function body} in the first web view of that window (await
//     allowed) and writes FOLDER/res-ID.json {"ok": true, "value": ...} or
//     {"ok": false, "error": "..."}.
// Input (clicks, closing a window) and screenshots come from the test, through
// the X server.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Works from inside the program's own main loop: g_starter registers tick, which writes the window
// dump when it differs from the last one and then runs the request files it finds. A request goes
// from run_request through find_web_view into the page, and its answer comes back later in
// finished. The path of the answer file travels with the call and belongs to whoever ends the
// request. Answers and dumps all go out through write_file.
fs::path g_folder;
std::string g_last_dump;

// A null text gives an empty pair of quotes. Line feeds are written as \n so that a title or label
// cannot break the dump's one line per widget.
std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '"' || *p == '\\') out += '\\';
    if (*p == '\n') {
      out += "\\n";
      continue;
    }
    out += *p;
  }
  return out + "\"";
}

// Channels run from 0 to 1 and adding 0.5 rounds them: 0.5 becomes 128, written 80. Only full
// transparency gives "none"; a partly transparent colour is written without its alpha.
std::string hex(const GdkRGBA& c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(c.red * 255 + 0.5),
                static_cast<int>(c.green * 255 + 0.5), static_cast<int>(c.blue * 255 + 0.5));
  return c.alpha == 0 ? std::string("none") : std::string(buf);
}

void describe_style(std::ostringstream& out, GtkWidget* w) {
  GtkStyleContext* ctx = gtk_widget_get_style_context(w);
  const GtkStateFlags state = gtk_style_context_get_state(ctx);
  GdkRGBA fg;
  gtk_style_context_get_color(ctx, state, &fg);
  GdkRGBA* bg = nullptr;
  PangoFontDescription* font = nullptr;
  // The background and the font come back as copies owned by the caller, hence the frees at the
  // end; the final nullptr ends the property list.
  gtk_style_context_get(ctx, state, GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &bg, GTK_STYLE_PROPERTY_FONT, &font, nullptr);
  GtkBorder padding;
  gtk_style_context_get_padding(ctx, state, &padding);
  gchar* font_text = font ? pango_font_description_to_string(font) : nullptr;
  out << " fg=" << hex(fg) << " bg=" << (bg ? hex(*bg) : "none") << " font=" << quoted(font_text)
      << " padding=" << padding.top << "," << padding.right << "," << padding.bottom << "," << padding.left;
  g_free(font_text);
  if (font) pango_font_description_free(font);
  if (bg) gdk_rgba_free(bg);
}

// Writes one line per widget, the parent before its children, indented by two spaces per level.
// `top` stays the same all the way down, so every position is relative to the window.
void describe_widget(std::ostringstream& out, GtkWidget* w, GtkWidget* top, int depth) {
  out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << G_OBJECT_TYPE_NAME(w);
  const char* name = gtk_widget_get_name(w);
  // GTK answers the type name for a widget that was given no name, so that case is left out.
  if (name && std::string(name) != G_OBJECT_TYPE_NAME(w)) out << " name=" << name;
  if (GTK_IS_LABEL(w)) out << " text=" << quoted(gtk_label_get_text(GTK_LABEL(w)));
  if (GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w))) out << " label=" << quoted(gtk_button_get_label(GTK_BUTTON(w)));
  if (GTK_IS_BOX(w)) out << " spacing=" << gtk_box_get_spacing(GTK_BOX(w));
  if (WEBKIT_IS_WEB_VIEW(w)) out << " uri=" << quoted(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(w)));
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(w, top, 0, 0, &x, &y);
  // `visible` is the mapped state, so a widget whose own flag is set but whose parent is hidden
  // shows 0.
  out << " visible=" << (gtk_widget_get_mapped(w) ? 1 : 0) << " at=" << x << "," << y << " size="
      << gtk_widget_get_allocated_width(w) << "x" << gtk_widget_get_allocated_height(w)
      << " margin=" << gtk_widget_get_margin_top(w) << "," << gtk_widget_get_margin_bottom(w);
  describe_style(out, w);
  out << "\n";
  // A web view is a container too, but its inside is not walked; the page is reached by requests
  // instead.
  if (GTK_IS_CONTAINER(w) && !WEBKIT_IS_WEB_VIEW(w)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c; c = c->next) describe_widget(out, GTK_WIDGET(c->data), top, depth + 1);
    // Only the list is the caller's to free; the widgets still belong to their container.
    g_list_free(children);
  }
}

std::string dump() {
  std::ostringstream out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    // This test must come before the GdkWindow is used, since a window that was never shown may
    // have none. Popup windows such as menus are left out as well.
    if (!gtk_widget_get_mapped(w) || gtk_window_get_window_type(GTK_WINDOW(w)) != GTK_WINDOW_TOPLEVEL) continue;
    GdkWindow* gw = gtk_widget_get_window(w);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    const GdkWindowState state = gdk_window_get_state(gw);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), gw);
    // Stays -1 if no monitor of the display matches.
    int monitor_index = -1;
    for (int i = 0; i < gdk_display_get_n_monitors(gdk_display_get_default()); ++i)
      if (gdk_display_get_monitor(gdk_display_get_default(), i) == monitor) monitor_index = i;
    out << "window title=" << quoted(gtk_window_get_title(GTK_WINDOW(w))) << " xid=" << gdk_x11_window_get_xid(gw)
        << " size=" << width << "x" << height << " resizable=" << (gtk_window_get_resizable(GTK_WINDOW(w)) ? 1 : 0)
        << " fullscreen=" << ((state & GDK_WINDOW_STATE_FULLSCREEN) ? 1 : 0) << " monitor=" << monitor_index << "\n";
    describe_widget(out, w, w, 1);
  }
  g_list_free(tops);
  return out.str();
}

// Writes beside the target and renames, so a test polling the folder sees the old text or the
// whole new one. The inner block closes the stream first, so that all the text is written before
// the rename.
void write_file(const fs::path& file, const std::string& text) {
  const fs::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(part, file, ec);
}

// Depth first, stopping at the first web view; null if the tree has none.
GtkWidget* find_web_view(GtkWidget* w) {
  if (WEBKIT_IS_WEB_VIEW(w)) return w;
  if (!GTK_IS_CONTAINER(w)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Ends the request begun in run_request: `data` is the path allocated there, and it is freed here
// whether the script succeeded or failed.
void finished(GObject* view, GAsyncResult* result, gpointer data) {
  auto* file = static_cast<fs::path*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    write_file(*file, nlohmann::json{{"ok", false}, {"error", error ? error->message : "?"}}.dump());
    if (error) g_error_free(error);
  } else {
    // An undefined result has no JSON form, so a script that returns nothing answers "value":
    // null.
    gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    write_file(*file, std::string("{\"ok\": true, \"value\": ") + (json ? json : "null") + "}");
    g_free(json);
    g_object_unref(value);
  }
  delete file;
}

void run_request(const fs::path& request) {
  std::ifstream in(request);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  // The stem of cmd-12.json is cmd-12, and dropping four characters leaves 12, so the answer is
  // res-12.json. tick only passes names that begin with cmd-, which keeps substr in range.
  const std::string id = request.stem().string().substr(4);
  // On the heap because the script ends after this function has returned. Each early return must
  // delete it; otherwise finished does.
  auto* answer = new fs::path(g_folder / ("res-" + id + ".json"));
  std::error_code ec;
  // Removed before the script starts, or the next tick would run it again while it is still
  // pending.
  fs::remove(request, ec);

  std::string title, code;
  // Broken JSON, a missing key or a value that is not a string all become an error answer, so the
  // test is not left waiting.
  try {
    const auto o = nlohmann::json::parse(text.str());
    title = o.at("title").get<std::string>();
    code = o.at("code").get<std::string>();
  } catch (const std::exception& e) {
    write_file(*answer, nlohmann::json{{"ok", false}, {"error", e.what()}}.dump());
    delete answer;
    return;
  }

  GtkWidget* view = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !view; t = t->next) {
    const char* t_title = gtk_window_get_title(GTK_WINDOW(t->data));
    // The title must match exactly. A matching window without a web view does not end the search,
    // so another with the same title may still serve.
    if (t_title && title == t_title) view = find_web_view(GTK_WIDGET(t->data));
  }
  g_list_free(tops);
  if (view == nullptr) {
    write_file(*answer, nlohmann::json{{"ok", false}, {"error", "no web view in window " + title}}.dump());
    delete answer;
    return;
  }
  // -1 means the code ends at its null character. From here on `answer` belongs to finished.
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), code.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, finished, answer);
}

gboolean tick(gpointer) {
  std::string now = dump();
  if (now != g_last_dump) {
    g_last_dump = now;
    write_file(g_folder / "dump.txt", now);
  }
  std::error_code ec;
  // With `ec`, a folder that cannot be opened gives no entries instead of an exception.
  for (const auto& entry : fs::directory_iterator(g_folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("cmd-", 0) == 0 && entry.path().extension() == ".json") run_request(entry.path());
  }
  return G_SOURCE_CONTINUE;
}

// Started when the library is loaded, after the globals above (same file).
struct Starter {
  Starter() {
    const char* folder = std::getenv("OMBRIX_GUI_PROBE");
    // Without a folder the program is left as it was: no timer, and its environment unchanged.
    if (folder == nullptr || *folder == '\0') return;
    // Programs this one starts (openers, installers) run without the probe.
    unsetenv("LD_PRELOAD");
    g_folder = folder;
    // This only registers the timer; tick first runs once the program's main loop does, so no
    // widget is touched while the library loads.
    g_timeout_add(100, tick, nullptr);
  }
} g_starter;

}  // namespace
