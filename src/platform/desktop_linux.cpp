// The desktop on Linux: GTK 3 for the message boxes, GIO for the default
// browser and file associations (xdg-open when GIO finds no application),
// pkexec for the elevated start. Built without GTK, there is no display and
// every box goes to the terminal.
#include "platform/desktop.hpp"

#include "platform/platform.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#ifdef OMBRIX_HAVE_GTK
#include <gtk/gtk.h>
#endif

extern char** environ;

namespace ombrix::platform {

namespace {

std::atomic<bool> g_native{false};

#ifdef OMBRIX_HAVE_GTK

std::once_flag g_init_once;
bool g_display = false;
std::thread::id g_window_thread;

enum class BoxKind { error, info, yes_no };

// Shows one box on the window thread and returns whether "yes" was chosen.
bool run_box(BoxKind kind, const std::string& title, const std::string& text) {
  const GtkMessageType type =
      kind == BoxKind::error ? GTK_MESSAGE_ERROR : kind == BoxKind::info ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                          kind == BoxKind::yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  const gint answer = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  return answer == GTK_RESPONSE_YES;
}

// A box asked from another thread: handed to the window thread's event loop,
// the asking thread waits for the answer.
struct PendingBox {
  BoxKind kind;
  const std::string& title;
  const std::string& text;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool answer = false;
};

gboolean show_pending_box(gpointer data) {
  auto* pending = static_cast<PendingBox*>(data);
  const bool answer = run_box(pending->kind, pending->title, pending->text);
  {
    std::lock_guard lock(pending->mutex);
    pending->answer = answer;
    pending->done = true;
  }
  pending->done_cv.notify_all();
  return G_SOURCE_REMOVE;
}

bool native_box(BoxKind kind, const std::string& title, const std::string& text) {
  if (std::this_thread::get_id() == g_window_thread) return run_box(kind, title, text);
  PendingBox pending{kind, title, text, {}, {}, false, false};
  g_main_context_invoke(nullptr, show_pending_box, &pending);
  std::unique_lock lock(pending.mutex);
  pending.done_cv.wait(lock, [&] { return pending.done; });
  return pending.answer;
}

bool launch_default_for(const std::string& uri) {
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

#endif  // OMBRIX_HAVE_GTK

bool use_native() {
#ifdef OMBRIX_HAVE_GTK
  return g_native && g_display;
#else
  return false;
#endif
}

}  // namespace

bool display_available() {
#ifdef OMBRIX_HAVE_GTK
  std::call_once(g_init_once, [] {
    // GTK reads no display from an empty environment value; skip the attempt
    // (and its warning) when neither X11 nor Wayland is named.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
    g_display = gtk_init_check(nullptr, nullptr);
    if (g_display) g_window_thread = std::this_thread::get_id();
  });
  return g_display;
#else
  return false;
#endif
}

void set_native_dialogs(bool on) { g_native = on; }
bool native_dialogs() { return use_native(); }

void error_box(const std::string& title, const std::string& text) {
#ifdef OMBRIX_HAVE_GTK
  if (use_native()) {
    native_box(BoxKind::error, title, text);
    return;
  }
#endif
  show_error(title, text);
}

void info_box(const std::string& title, const std::string& text) {
#ifdef OMBRIX_HAVE_GTK
  if (use_native()) {
    native_box(BoxKind::info, title, text);
    return;
  }
#endif
  show_info(title, text);
}

bool yes_no_box(const std::string& title, const std::string& text) {
#ifdef OMBRIX_HAVE_GTK
  if (use_native()) return native_box(BoxKind::yes_no, title, text);
#endif
  show_info(title, text);
  return false;
}

bool open_url(const std::string& url) {
#ifdef OMBRIX_HAVE_GTK
  if (launch_default_for(url)) return true;
#endif
  return open_with_default_application(url);
}

bool open_file(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) return false;
#ifdef OMBRIX_HAVE_GTK
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (uri != nullptr) {
    const bool ok = launch_default_for(uri);
    g_free(uri);
    if (ok) return true;
  }
#endif
  return open_with_default_application(absolute.string());
}

std::filesystem::path temp_folder() { return std::filesystem::temp_directory_path(); }

std::filesystem::path user_temp_subfolder(const std::string& name) {
  const std::filesystem::path folder = temp_folder() / name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::filesystem::filesystem_error("mkdir", folder, std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    throw std::filesystem::filesystem_error("lstat", folder, std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::filesystem::filesystem_error("dossier temporaire d'un autre utilisateur ou lien", folder,
                                            std::make_error_code(std::errc::permission_denied));
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    throw std::filesystem::filesystem_error("chmod", folder, std::error_code(errno, std::generic_category()));
  return folder;
}

// pkexec asks for the administrator's password itself and then runs the
// installer until it ends: it is started and not waited for.
ElevatedLaunch launch_elevated_visible(const std::filesystem::path& installer, std::chrono::seconds) {
  ::chmod(installer.c_str(), 0700);
  std::vector<std::string> argv = {"pkexec", installer.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return {127, std::string("pkexec introuvable : ") + std::strerror(rc)};
  return {0, {}};
}

}  // namespace ombrix::platform
