/*
 * Shortens paths for display and rewrites file-system error messages to use them. Each bracketed
 * path in the message is swapped for its shown_path form; if one cannot be found there, the text
 * is rebuilt from the error code's message and the shortened paths.
 */
#include "services/shown_path.hpp"

#include "platform/path_text.hpp"

#include <string_view>

namespace ombrix::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "filesystem error: ";

// The path's text as the error message holds it, or empty when it has none.
std::string native_text(const fs::path& p) {
  try {
    return p.string();
  } catch (const std::exception&) {
    return "";
  }
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty text is found at every position, and the loop would not end.
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string shown_path(const fs::path& path, const fs::path& data_root) {
  const fs::path p = path.lexically_normal();
  if (!data_root.empty()) {
    const fs::path relative = p.lexically_relative(data_root.lexically_normal());
    // With the root /srv/data, /srv/data/content/ui gives content/ui, while /etc/x gives
    // ../../etc/x and falls through to its last step, x.
    if (!relative.empty() && *relative.begin() != "..") return platform::path_to_generic_utf8(relative);
  }
  fs::path last = p.filename();
  // A path that ends in a separator has an empty filename: /var/tmp/ is shown as tmp.
  if (last.empty()) last = p.parent_path().filename();
  return platform::path_to_utf8(last);
}

std::string file_error_text(const fs::filesystem_error& e, const fs::path& data_root) {
  std::string text = e.what();
  if (text.rfind(kPrefix, 0) == 0) text.erase(0, kPrefix.size());
  bool named = true;
  for (const fs::path* p : {&e.path1(), &e.path2()}) {
    if (p->empty()) continue;
    const std::string native = native_text(*p);
    // The brackets make the match a whole path, so /a is not replaced inside /a/b.
    const std::string from = "[" + native + "]";
    if (native.empty() || text.find(from) == std::string::npos) named = false;
    replace_all(text, from, "[" + shown_path(*p, data_root) + "]");
  }
  if (named) return text;
  // A message in another form: the cause and the paths, nothing else of it.
  text = e.code().message();
  for (const fs::path* p : {&e.path1(), &e.path2()})
    if (!p->empty()) text += " [" + shown_path(*p, data_root) + "]";
  return text;
}

}  // namespace ombrix::services
