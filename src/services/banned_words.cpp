#include "services/banned_words.hpp"

#include "core/decimal.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace ombrix::services {

namespace {

using Json = nlohmann::json;

// How a banned word that is not text reads once converted to text: the
// literal forms of the settings' JSON values ("5", "1.5", "True", "None",
// "['a', 1]", "{'a': 1}").
std::string quoted(const std::string& s) {
  char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string value_text(const Json& v, bool nested = false) {
  switch (v.type()) {
    case Json::value_t::string: return nested ? quoted(v.get<std::string>()) : v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::null: return "None";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return format_decimal(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + value_text(v[i], true);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        out += (first ? "" : ", ") + quoted(key) + ": " + value_text(item, true);
        first = false;
      }
      return out + "}";
    }
    default: return "";
  }
}

}  // namespace

std::vector<BannedWord> parse_banned_words(const std::optional<std::string>& stored) {
  std::vector<BannedWord> words;
  if (!stored || stored->empty()) return words;
  const Json parsed = Json::parse(*stored, nullptr, false);
  if (parsed.is_discarded()) throw std::invalid_argument("la liste n'est pas du JSON");
  if (!parsed.is_array()) throw std::invalid_argument("la liste n'est pas un tableau JSON");
  for (const Json& item : parsed) words.push_back({value_text(item), item.is_string()});
  return words;
}

}  // namespace ombrix::services
