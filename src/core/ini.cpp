/*
 * Parses INI text line by line into a Document and answers lookups on it. The parser carries two
 * pointers from line to line: the section that receives keys and the value that an indented line
 * may extend. The first broken rule ends parsing with an error and no document.
 */
#include "core/ini.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cctype>

namespace ombrix::ini {

namespace {

size_t indent_of(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

}  // namespace

// The pointer refers into this Document, so it must not outlive it or be kept while sections are
// added.
const std::map<std::string, std::string>* Document::section(std::string_view name) const {
  for (const auto& [n, keys] : sections)
    if (n == name) return &keys;
  return nullptr;
}

std::optional<std::string> Document::get(std::string_view section_name, std::string_view key) const {
  const auto* keys = section(section_name);
  if (!keys) return std::nullopt;
  // parse stores keys in lower case, so the lookup folds the key the same way; the section name
  // must match exactly.
  auto it = keys->find(ascii_lower(std::string(key)));
  if (it == keys->end()) return std::nullopt;
  return it->second;
}

ParseResult parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Document doc;
  std::map<std::string, std::string>* current = nullptr;
  std::string* continued = nullptr;  // value that an indented line extends
  size_t continued_indent = 0;
  int line_no = 0;

  auto fail = [&](const std::string& why) {
    return ParseResult{std::nullopt, "line " + std::to_string(line_no) + ": " + why};
  };

  // The second condition lets empty text through once; it yields a document without sections.
  while (!text.empty() || line_no == 0) {
    ++line_no;
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view stripped = trim_ascii(line);
    if (stripped.empty()) {
      // A blank line ends the value, whereas a comment line leaves it open for continuation.
      continued = nullptr;
      if (text.empty()) break;
      continue;
    }
    if (stripped.front() == '#' || stripped.front() == ';') {
      if (text.empty()) break;
      continue;
    }
    size_t indent = indent_of(line);
    // Tested before headers and keys, so a deeper-indented "[x]" or "a = b" becomes part of the
    // value.
    if (continued && indent > continued_indent) {
      *continued += "\n";
      *continued += stripped;
    } else if (stripped.front() == '[' && stripped.find(']') != std::string_view::npos &&
               stripped.rfind(']') > 1) {
      std::string name(stripped.substr(1, stripped.rfind(']') - 1));
      for (const auto& [n, _] : doc.sections)
        if (n == name) return fail("section '" + name + "' given twice");
      doc.sections.emplace_back(name, std::map<std::string, std::string>{});
      // Adding a section can move the earlier ones in the vector, so both pointers are renewed or
      // cleared here.
      current = &doc.sections.back().second;
      continued = nullptr;
    } else {
      // The first of either delimiter splits the line: "a = b:c" gives key "a" and value "b:c".
      size_t delim = stripped.find_first_of("=:");
      if (delim == std::string_view::npos) return fail("neither a section, a key = value line nor a comment");
      if (!current) return fail("key before the first section header");
      std::string key = ascii_lower(std::string(trim_ascii(stripped.substr(0, delim))));
      std::string value(trim_ascii(stripped.substr(delim + 1)));
      if (current->count(key)) return fail("key '" + key + "' given twice in one section");
      continued = &(*current)[key];
      *continued = std::move(value);
      // Continuation is measured against the key's own indent, not that of the previous line.
      continued_indent = indent;
    }
    if (text.empty()) break;
  }
  return ParseResult{std::move(doc), {}};
}

}  // namespace ombrix::ini
