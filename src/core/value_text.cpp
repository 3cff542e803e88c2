/*
 * Prints JSON values by two mutually recursive functions. append_value_text writes scalars itself
 * and passes arrays and objects to append_value_repr, which quotes strings and sends the other
 * scalars back. A string is therefore bare when append_value_text gets it directly, but quoted
 * inside a list or object.
 */
#include "core/value_text.hpp"

#include "core/decimal.hpp"

namespace ombrix {

namespace {

void append_repr_string(std::string& out, std::string_view s) {
  // Double quotes only when the text has a single quote and no double one: it's gives "it's",
  // while a text with both keeps single quotes outside and escapes the inner ones.
  const char quote = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  static constexpr char hex[] = "0123456789abcdef";
  out += quote;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      // Bytes from 0x80 up land here, so UTF-8 text stays as it is.
      out += ch;
    }
  }
  out += quote;
}

}  // namespace

void append_value_repr(std::string& out, const nlohmann::json& v) {
  if (v.is_string()) return append_repr_string(out, v.get_ref<const std::string&>());
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      append_value_repr(out, item);
    }
    out += ']';
    return;
  }
  if (v.is_object()) {
    out += '{';
    bool first = true;
    // nlohmann::json keeps its keys sorted, so {"b":1,"a":"x"} prints as {'a': 'x', 'b': 1}.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      append_repr_string(out, it.key());
      out += ": ";
      append_value_repr(out, it.value());
    }
    out += '}';
    return;
  }
  append_value_text(out, v);
}

void append_value_text(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "None"; return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Kept apart from the signed case because values from 2^63 up do not fit an int64_t.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: out += format_decimal(v.get<double>()); return;
    case nlohmann::json::value_t::string: out += v.get_ref<const std::string&>(); return;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: append_value_repr(out, v); return;
    default: return;
  }
}

std::string value_text(const nlohmann::json& value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

}  // namespace ombrix
