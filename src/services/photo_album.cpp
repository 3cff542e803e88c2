/*
 * Builds the contents of a photo album: the media files of the shown posts under readable names,
 * and an HTML page of their messages that links to them. album_members filters the posts, names
 * each file and charges it to one shared budget, and notes the accepted name at the post's index.
 * texts_page then runs over the same list with those names, so it must come after the files. User
 * text is cleaned according to where it goes: file name, page text or link.
 */
#include "services/photo_album.hpp"

#include "core/text.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"

#include <cmath>
#include <ctime>
#include <map>
#include <set>
#include <string_view>

namespace ombrix::services::album {

namespace {

// Rounds down before the conversion, as a plain cast goes towards zero: -0.5 becomes -1, not 0.
std::string local_stamp(double seconds, const char* format) {
  const std::tm tm = platform::local_calendar(static_cast<std::time_t>(std::floor(seconds)));
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// At most `limit` characters (UTF-8 code points), with "…" when cut: at
// the last word's end when there is one in the second half.
std::string shortened(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character; skipping them counts characters and makes
    // sure a cut falls only between two of them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Passes only at the first character beyond the limit, so a text of exactly `limit` characters
    // is returned whole.
    if (chars++ < limit) continue;
    std::string_view kept = text.substr(0, i);
    // With a limit of 10, "Vive les mariés" is cut to "Vive les m"; its last space, at 8, lies
    // beyond 5, so "Vive les…" results. An earlier space would lose too much, and the word is cut
    // instead.
    if (const auto space = kept.rfind(' '); space != std::string_view::npos && space > i / 2)
      kept = kept.substr(0, space);
    while (!kept.empty() && std::string_view(" ,;:.-").find(kept.back()) != std::string_view::npos)
      kept.remove_suffix(1);
    return std::string(kept) + "…";
  }
  return std::string(text);
}

// One line, with what a file name cannot hold on Windows made "_".
std::string name_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\n' || u == '\r' || u == '\t') out += ' ';
    else if (u < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) out += '_';
    else out += c;
  }
  // Windows does not keep a dot or space at the end of a name. The loop removes both together,
  // since taking one away can uncover the other, as in "Fin . .".
  out = trim_blanks(out);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// Works in a single pass over the source, so the "&" of an entity just added is not escaped again.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
}

// A relative link to a member beside the page.
std::string link_to(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : name) {
    // The unsigned value is needed for the shifts below: a negative char would give a wrong index
    // into `hex`. Each byte is encoded on its own, so "é" becomes "%C3%A9". The result holds no
    // quote or "&" and can go into an href as it is.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

}  // namespace

bool is_shown(const db::Post& post) { return post.status == "approved" || post.status == "active"; }

std::string readable_name(const db::Post& post, const std::string& extension) {
  // The time is written with "h" because a Windows file name cannot hold a colon.
  std::string name = local_stamp(post.timestamp, "%Y-%m-%d %Hh%M");
  // Cleaned before the cut, so that blanks at the ends do not use up the 40 characters. An empty
  // part also drops its dash.
  const std::string pseudo = name_part(shortened(name_part(post.pseudo), 40));
  if (!pseudo.empty()) name += " — " + pseudo;
  const std::string message = name_part(shortened(name_part(post.message.value_or("")), 40));
  if (!message.empty()) name += " — " + message;
  return name + extension;
}

std::string texts_page(const std::vector<db::Post>& posts, const std::vector<std::string>& media_names,
                       const std::string& title) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  append_escaped(out, title);
  out += " — messages</title>\n<style>body{font-family:sans-serif;max-width:40rem;margin:2rem auto;padding:0 1rem;"
         "line-height:1.5}article{border-bottom:1px solid #ddd;padding:.75rem 0}.meta{color:#666;font-size:.9em}"
         "</style>\n</head>\n<body>\n<h1>";
  append_escaped(out, title);
  out += "</h1>\n";
  // `media_names` must be at least as long as `posts`, with the same index for the same post; an
  // empty name means no file in the album.
  for (std::size_t i = 0; i < posts.size(); ++i) {
    const db::Post& post = posts[i];
    const std::string message = trim_blanks(post.message.value_or(""));
    // A post whose file was left out still appears if it has a message, only without a link.
    if (message.empty() && media_names[i].empty()) continue;
    out += "<article>\n<p class=\"meta\">";
    append_escaped(out, local_stamp(post.timestamp, "%d/%m/%Y %H:%M"));
    out += " — ";
    append_escaped(out, post.pseudo);
    if (!media_names[i].empty()) {
      out += " — <a href=\"" + link_to(media_names[i]) + "\">";
      out += post.filetype == "video" ? "la vidéo" : "la photo";
      out += "</a>";
    }
    out += "</p>\n";
    if (!message.empty()) {
      out += "<p>";
      append_escaped(out, message);
      out += "</p>\n";
    }
    out += "</article>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}

std::vector<backup::Member> album_members(const std::vector<db::Post>& posts, const fs::path& upload,
                                          const std::string& title) {
  std::vector<db::Post> shown;
  for (const auto& post : posts)
    if (is_shown(post)) shown.push_back(post);

  std::vector<backup::Member> members;
  std::vector<std::string> media_names(shown.size());
  // Several posts can name the same file: it is stored once, and the later posts link to that
  // member.
  std::map<std::string, std::string> member_of_file;
  // The page's own name is taken from the start, so no picture can claim it.
  std::set<std::string> taken = {kTextsPage};
  std::uint64_t budget = backup::kDeflatedBudget;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const db::Post& post = shown[i];
    const std::string file = trim_blanks(post.filename);
    // Posts without a usable file name keep an empty entry in `media_names`; the test comes before
    // the name is joined to the upload folder.
    if (file.empty() || file == "none" || !backup::is_plain_file_name(file) || backup::is_hidden_name(file)) continue;
    if (auto known = member_of_file.find(file); known != member_of_file.end()) {
      media_names[i] = known->second;
      continue;
    }
    const fs::path path = upload / platform::path_from_utf8(file);
    std::string extension = platform::path_to_utf8(path.extension());
    // Lowers ASCII letters only, so ".JPG" becomes ".jpg" and other bytes stay unchanged.
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string base = readable_name(post, "");
    std::string name = base + extension;
    // Posts of the same minute with the same nickname and message share a base name; the second
    // becomes "base (2).jpg", the third "base (3).jpg".
    for (int n = 2; taken.count(name); ++n) name = base + " (" + std::to_string(n) + ")" + extension;
    backup::Member member = backup::Member::of_file(name, path);
    member.when = static_cast<std::int64_t>(std::floor(post.timestamp));
    // The name is recorded only after the file is accepted. A refused file leaves its name free
    // and gets no link on the page.
    if (!backup::settle(member, budget)) continue;
    taken.insert(name);
    member_of_file[file] = name;
    media_names[i] = name;
    members.push_back(std::move(member));
  }
  backup::Member page = backup::Member::document(kTextsPage, texts_page(shown, media_names, title));
  backup::settle(page, budget);
  members.push_back(std::move(page));
  return members;
}

}  // namespace ombrix::services::album
