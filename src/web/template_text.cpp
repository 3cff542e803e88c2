// Text helpers of the template engine: UTF-8, case mapping, HTML escaping,
// and the text and JSON forms of values as Python writes them.
#include "core/decimal.hpp"
#include "web/template_ast.hpp"

#include <cmath>

namespace ombrix::web::detail {

namespace {

// A well-formed U+FFFD in the input decodes to this same value, so callers that treat bad bytes
// differently must look at `valid`, not at the result.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and moves i past it. A byte that does not
// start a well-formed sequence decodes as U+FFFD and is skipped alone;
// `valid` says which case it was.
char32_t next_code_point(std::string_view s, std::size_t& i, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  // C0 and C1 could only start overlong forms, and 80 to BF and F5 to FF start nothing, so they
  // leave len at 0. E2 82 AC starts with cp = 2, then becomes 0x82 and 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07, min = 0x10000;
  // The length test has to come before the loop, which reads s[i + k] unchecked.
  if (len == 0 || i + len > s.size()) {
    valid = false;
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      valid = false;
      // Only the lead byte is skipped, so the byte that broke the sequence gets its own turn: E2
      // 41 gives U+FFFD and then 'A'.
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` rejects overlong forms, such as E0 80 80 for zero. The other tests reject ED A0 80, a
  // surrogate, and F4 90 80 80, which is 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    valid = false;
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

// Here a capital has an even code point and its small letter is the next odd one. 0x130 and 0x131
// fall in the range but are no such pair, so the callers handle them first.
bool latin_ext_a_even_upper(char32_t c) { return (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177); }
// The parity is reversed here: 0x139 is a capital and 0x13A its small letter.
bool latin_ext_a_odd_upper(char32_t c) { return (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E); }
// 0x1E96 to 0x1E9F are left out because they do not follow the even and odd pairing.
bool latin_ext_additional(char32_t c) { return (c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF); }

char32_t lower_of(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign, which sits among the letters but has no case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  // The range test below would turn this into 0x131, so the order matters.
  if (c == 0x130) return c;  // dotted capital I lowers to two code points; kept
  if (c == 0x178) return 0xFF;
  if (latin_ext_a_even_upper(c)) return (c & 1) ? c : c + 1;
  if (latin_ext_a_odd_upper(c)) return (c & 1) ? c + 1 : c;
  // 0x3A2 is unassigned; adding 0x20 would make it the final sigma, 0x3C2.
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  // The accented Greek capitals lie at other distances from their small letters: 0x388 + 37 is
  // 0x3AD, and below, 0x38E + 63 is 0x3CD.
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (latin_ext_additional(c)) return (c & 1) ? c : c + 1;
  return c;
}

// This does not simply undo lower_of: the micro sign 0xB5, dotless i, long s and final sigma go up
// to capitals whose small letter is a different one.
char32_t upper_of(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  // Tested ahead of the even and odd ranges, which would give 0x130, the dotted capital.
  if (c == 0x131) return 'I';
  if (c == 0x17F) return 'S';
  if (c == 0x130) return c;
  if (latin_ext_a_even_upper(c)) return (c & 1) ? c - 1 : c;
  if (latin_ext_a_odd_upper(c)) return (c & 1) ? c : c - 1;
  // The range below would send it to the unassigned 0x3A2.
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 37;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 63;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if (latin_ext_additional(c)) return (c & 1) ? c - 1 : c;
  return c;
}

// `map` appends to the output itself instead of returning a code point, so that one letter can
// become several.
template <class Map>
std::string map_case(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    bool valid = false;
    char32_t cp = next_code_point(s, i, valid);
    if (!valid) {
      out += s[start];  // bytes that are not UTF-8 pass through untouched
      continue;
    }
    map(out, cp);
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  auto u_escape = [&](char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
  };
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    bool valid = false;
    char32_t cp = next_code_point(s, i, valid);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // JSON does not require these escapes; they keep the characters from being read as HTML
      // markup around the text.
      case '<': case '>': case '&': case '\'': u_escape(cp); break;
      default:
        if (cp < 0x20 || cp >= 0x7f) {
          if (cp >= 0x10000) {  // a surrogate pair, as json.dumps writes it
            // U+1F600 leaves 0xF600, whose upper bits give D83D and whose low ten bits give DE00.
            cp -= 0x10000;
            u_escape(0xD800 + (cp >> 10));
            u_escape(0xDC00 + (cp & 0x3FF));
          } else {
            u_escape(cp);
          }
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

// Calls itself for nested values, all appending to the same string, so stack use grows with the
// nesting depth.
void append_json(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    // Kept apart from the signed case because values above the int64_t maximum would not survive
    // it.
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      // Standard JSON has no such numbers; these are the words Python's json.dumps uses.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
      else out += format_decimal(d);
      return;
    }
    case nlohmann::json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, it.key());
        out += ": ";
        append_json(out, it.value());
      }
      out += '}';
      return;
    }
    default: out += "null"; return;  // binary and discarded values have no JSON form
  }
}

}  // namespace

// The code point is not checked, so surrogates and values above 0x10FFFF must be kept out by the
// caller. 0xE9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Counts code points, with each malformed byte counting as one.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  bool valid = false;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i, valid);
  return n;
}

// The pieces joined together give back the input exactly, malformed bytes included.
std::vector<std::string> utf8_chars(std::string_view s) {
  std::vector<std::string> out;
  bool valid = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    next_code_point(s, i, valid);
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string to_lower(std::string_view s) {
  return map_case(s, [](std::string& out, char32_t cp) { append_utf8(out, lower_of(cp)); });
}

std::string to_upper(std::string_view s) {
  return map_case(s, [](std::string& out, char32_t cp) {
    // Sharp s needs two letters, which upper_of cannot return.
    if (cp == 0xDF) out += "SS";
    else append_utf8(out, upper_of(cp));
  });
}

// Scanning bytes is enough, since these five characters are ASCII and never occur inside a
// multi-byte sequence. Unchanged stretches are copied whole: for "a<b", "a" is copied at i = 1,
// `done` becomes 2, and the last append adds "b".
void append_html_escaped(std::string& out, std::string_view text) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* rep = nullptr;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      // Continues the for loop, not the switch, so the text stays pending until the next
      // replacement or the end.
      default: continue;
    }
    out.append(text.data() + done, i - done);
    out += rep;
    done = i + 1;
  }
  out.append(text.data() + done, text.size() - done);
}

std::string html_safe_json(const nlohmann::json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

}  // namespace ombrix::web::detail
