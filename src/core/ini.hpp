// A small reader of INI text with the strict rules the server's configuration
// file follows: section names keep their letter case, key names do not, a
// section or a key given twice is an error, text before the first section is
// an error, indented lines continue the previous value, and '#' or ';' start a
// comment only at the beginning of a line.
//
// Written here rather than taken from libinih because inih's callbacks cannot
// tell a continuation line from a repeated key, which these rules must.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrix::ini {

struct Document {
  // section name -> (lower-case key -> value), sections in file order
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> sections;

  const std::map<std::string, std::string>* section(std::string_view name) const;
  std::optional<std::string> get(std::string_view section, std::string_view key) const;
};

struct ParseResult {
  std::optional<Document> document;  // empty when the text does not parse
  std::string error;                 // first problem, with its line number
};

ParseResult parse(std::string_view text);

}  // namespace ombrix::ini
