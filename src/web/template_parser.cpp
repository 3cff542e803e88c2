// Lexer and parser of the template language: template text to a tree of
// nodes. Operator precedence is Jinja2's (lowest first): `x if c else y`,
// or, and, not, comparisons and in, + -, ~, * / // %, unary - +, then
// filters and `is` tests, then attribute, index and call suffixes.
#include "core/text.hpp"
#include "web/template_ast.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>

namespace ombrix::web::detail {

namespace {

// `end` closes each token list, so the parser can look at the current token without a bounds
// check. A comment leaves no token, and the two tags of a raw block leave only the text between
// them.
enum class Tok { text, var_begin, var_end, block_begin, block_end, name, string, integer, decimal, op, end };

struct Token {
  // The lexer fills `line` counting from 1. A string or text that spans lines carries the line it
  // starts on, so errors point at its beginning.
  Tok type;
  std::string text;  // text, name, operator, literal source, or the decoded string
  int line;
};

// These tests cover ASCII and ignore the locale. A letter such as é in a name therefore ends the
// name and is then refused as an unexpected character.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Line endings read as "\n" and one trailing newline is dropped.
std::string normalise_source(std::string_view src) {
  // Runs before lexing, so the lexer has to count only "\n" to keep line numbers right.
  // "a\r\nb\rc\n" becomes "a\nb\nc".
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\r') {
      out += '\n';
      // Skips the "\n" of a "\r\n" pair; without this a pair would count as two lines.
      if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
    } else {
      out += src[i];
    }
  }
  // Only one newline goes: "x\n\n" keeps its first one.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Works in two modes: run() copies text up to the next tag opener, and lex_tag() splits the inside
// of a tag into tokens. Both advance `pos_` and must add each newline they pass to `line_`. The
// name and the source are held by reference, so they must outlive the lexer; the tokens own their
// text.
class Lexer {
 public:
  Lexer(const std::string& name, std::string_view src) : name_(name), src_(src) {}

  // One pass of the loop handles a stretch of text and the tag after it. The token list is moved
  // out at the end, so a lexer can run only once.
  std::vector<Token> run() {
    const std::size_t n = src_.size();
    while (pos_ < n) {
      // Without a further opener this is the source length, so the rest of the source becomes the
      // last text and the loop ends below.
      std::size_t open = find_tag_open(pos_);
      std::string_view raw = src_.substr(pos_, open - pos_);
      // The '-' belongs to the tag but trims the text before it, so it has to be known before that
      // text is emitted.
      bool strip_before = open + 2 < n && src_[open + 2] == '-';
      emit_text(raw, strip_before);
      if (open >= n) break;
      const int tag_line = line_;
      const char kind = src_[open + 1];
      pos_ = open + 2;
      // A '-' directly after the opener is read as the trim mark and not as a sign: {{-1}} yields
      // the number 1, while {{ -1 }} yields minus one. A '+' is skipped only after "{%".
      if (pos_ < n && (src_[pos_] == '-' || (kind == '%' && src_[pos_] == '+'))) ++pos_;
      if (kind == '#') {
        // The first "#}" ends the comment, so comments do not nest.
        std::size_t close = src_.find("#}", pos_);
        if (close == std::string_view::npos) fail(tag_line, "unclosed comment (missing '#}')");
        // The test against `pos_` keeps the single dash of "{#-#}" from counting as both the
        // opening and the closing trim mark.
        lstrip_next_ = close > pos_ && src_[close - 1] == '-';
        count_lines(src_.substr(pos_, close + 2 - pos_));
        pos_ = close + 2;
        continue;
      }
      lex_tag(kind == '{', tag_line);
      // Raw blocks have to be taken here, before the loop looks for the next opener; otherwise
      // tags inside them would be split into tokens.
      if (kind == '%') take_raw_block();
    }
    tokens_.push_back({Tok::end, "", line_});
    return std::move(tokens_);
  }

 private:
  [[noreturn]] void fail(int line, const std::string& message) { throw TemplateError(name_, line, message); }

  // A '{' that is not followed by '{', '%' or '#' is ordinary text, so CSS and script braces pass
  // through.
  std::size_t find_tag_open(std::size_t from) const {
    for (std::size_t i = src_.find('{', from); i != std::string_view::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    }
    return src_.size();
  }

  void count_lines(std::string_view s) { line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

  // Trims at the start when the previous tag ended with a dash, and at the end when the next one
  // begins with a dash. Text that ends up empty gives no token.
  void emit_text(std::string_view raw, bool strip_end) {
    const int start_line = line_;
    // Lines are counted on the untrimmed text, because trimmed newlines still move the following
    // tags down.
    count_lines(raw);
    std::string_view text = raw;
    if (lstrip_next_) {
      while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
      // Cleared even if nothing was left to trim, so a dash affects only the text directly after
      // its own tag.
      lstrip_next_ = false;
    }
    if (strip_end) {
      while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
    }
    if (!text.empty()) tokens_.push_back({Tok::text, std::string(text), start_line});
  }

  // Starts just after the opener and its trim mark, and returns just after the closer. `tag_line`
  // is the line of the opener, which is what an unclosed tag is reported with.
  void lex_tag(bool is_var, int tag_line) {
    const std::size_t n = src_.size();
    const std::string_view close = is_var ? "}}" : "%}";
    tokens_.push_back({is_var ? Tok::var_begin : Tok::block_begin, "", tag_line});
    // Counts open brackets so that a "}}" ending nested dicts is not taken for the end of the
    // output. In {{ {'a': {}} }} the count is 2 at the first "}}", so those two braces become
    // operators and bring it back to 0.
    int brackets = 0;
    for (;;) {
      while (pos_ < n && is_ascii_blank(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (pos_ >= n) fail(tag_line, is_var ? "unclosed '{{' (missing '}}')" : "unclosed '{%' (missing '%}')");
      std::string_view rest = src_.substr(pos_);
      if (brackets == 0) {
        // Has to be tested before operators, or the dash of "-}}" would be read as a minus.
        bool dash = rest.size() >= 3 && rest[0] == '-' && rest.substr(1, 2) == close;
        if (dash || rest.substr(0, 2) == close) {
          tokens_.push_back({is_var ? Tok::var_end : Tok::block_end, "", line_});
          pos_ += dash ? 3 : 2;
          lstrip_next_ = dash;
          return;
        }
      }
      const char c = rest[0];
      if (is_name_start(c)) {
        std::size_t len = 1;
        while (len < rest.size() && is_name_char(rest[len])) ++len;
        tokens_.push_back({Tok::name, std::string(rest.substr(0, len)), line_});
        pos_ += len;
      } else if (is_digit(c)) {
        lex_number(rest);
      } else if (c == '\'' || c == '"') {
        lex_string(rest);
      } else {
        // Two-character operators are tried first; otherwise "<=" would come out as "<" and "=".
        static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "//"};
        std::string op;
        for (auto t : two)
          if (rest.substr(0, 2) == t) op = t;
        if (op.empty()) {
          if (std::string_view("+-*/%~<>=()[]{},.|:").find(c) == std::string_view::npos) {
            const auto byte = static_cast<unsigned char>(c);
            std::string shown(1, c);
            // A byte outside printable ASCII may be one part of a longer UTF-8 character, so it is
            // shown as hex digits: 0xC3 appears as \xc3.
            if (byte < 0x20 || byte >= 0x7f) {
              static constexpr char digits[] = "0123456789abcdef";
              shown = std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
            }
            fail(line_, "unexpected character '" + shown + "'");
          }
          op = std::string(1, c);
          if (c == '(' || c == '[' || c == '{') ++brackets;
          // Never goes below zero. With a negative count a stray ')' would keep the closer of the
          // tag from being recognised. The kinds of brackets are not matched here; the parser does
          // that.
          if ((c == ')' || c == ']' || c == '}') && brackets > 0) --brackets;
        }
        tokens_.push_back({Tok::op, op, line_});
        pos_ += op.size();
      }
    }
  }

  // Takes digits, then a fraction only if a digit follows the dot, then an exponent only if it has
  // digits. "1.5" and "2e3" are decimals, while "2em" gives the integer 2 and the name "em". Signs
  // are left to the parser.
  void lex_number(std::string_view rest) {
    std::size_t len = 0;
    while (len < rest.size() && is_digit(rest[len])) ++len;
    bool decimal = false;
    // Right after a '.', a number is an index (a.0.1), never a decimal.
    const bool after_dot = !tokens_.empty() && tokens_.back().type == Tok::op && tokens_.back().text == ".";
    if (!after_dot) {
      if (len + 1 < rest.size() && rest[len] == '.' && is_digit(rest[len + 1])) {
        decimal = true;
        ++len;
        while (len < rest.size() && is_digit(rest[len])) ++len;
      }
      if (len < rest.size() && (rest[len] == 'e' || rest[len] == 'E')) {
        std::size_t e = len + 1;
        if (e < rest.size() && (rest[e] == '+' || rest[e] == '-')) ++e;
        if (e < rest.size() && is_digit(rest[e])) {
          decimal = true;
          len = e;
          while (len < rest.size() && is_digit(rest[len])) ++len;
        }
      }
    }
    tokens_.push_back({decimal ? Tok::decimal : Tok::integer, std::string(rest.substr(0, len)), line_});
    pos_ += len;
  }

  // Decodes the literal into the value it stands for, so the parser never sees quotes or escapes.
  // Strings may run over several lines.
  void lex_string(std::string_view rest) {
    const char quote = rest[0];
    const int start_line = line_;
    std::string value;
    std::size_t i = 1;
    // Succeeds only if exactly `digits` hex digits are present. from_chars stops at the first
    // other character, which is why the end pointer is compared as well.
    auto hex = [&](std::size_t at, std::size_t digits, char32_t& cp) {
      if (at + digits > rest.size()) return false;
      std::uint32_t v = 0;
      auto [p, ec] = std::from_chars(rest.data() + at, rest.data() + at + digits, v, 16);
      if (ec != std::errc() || p != rest.data() + at + digits) return false;
      cp = v;
      return true;
    };
    for (;;) {
      if (i >= rest.size()) fail(start_line, "unterminated string");
      char c = rest[i];
      if (c == quote) break;
      if (c == '\n') ++line_;
      if (c != '\\' || i + 1 >= rest.size()) {
        value += c;
        ++i;
        continue;
      }
      char e = rest[i + 1];
      char32_t cp = 0;
      switch (e) {
        case 'n': value += '\n'; i += 2; break;
        case 't': value += '\t'; i += 2; break;
        case 'r': value += '\r'; i += 2; break;
        case '\\': case '\'': case '"': value += e; i += 2; break;
        case 'x':
        case 'u':
          // Both forms name a code point and not a byte, so \xe9 is stored as the UTF-8 text of é.
          // Surrogates (D800 to DFFF) are refused because they are not characters on their own.
          if (hex(i + 2, e == 'x' ? 2 : 4, cp) && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            append_utf8(value, cp);
            i += e == 'x' ? 4 : 6;
          } else {
            fail(line_, "malformed \\" + std::string(1, e) + " escape in string");
          }
          break;
        default:  // unknown escapes keep their backslash, as in Python
          value += '\\';
          // Only the backslash is consumed. The next round adds the character after it as an
          // ordinary one and counts it if it is a newline.
          ++i;
      }
    }
    tokens_.push_back({Tok::string, std::move(value), start_line});
    // `i` stands on the closing quote, so one more steps past it.
    pos_ += i + 1;
  }

  // After "{% raw %}" everything up to "{% endraw %}" is text.
  void take_raw_block() {
    // Called after each block tag. Only a tag made up of exactly the name "raw" matches; its three
    // tokens are then removed, so the parser never sees the tag.
    const std::size_t k = tokens_.size();
    if (k < 3 || tokens_[k - 3].type != Tok::block_begin || tokens_[k - 2].type != Tok::name ||
        tokens_[k - 2].text != "raw" || tokens_[k - 1].type != Tok::block_end)
      return;
    const int raw_line = tokens_[k - 3].line;
    tokens_.resize(k - 3);
    const std::size_t n = src_.size();
    // Looks at each "{%" in turn. Anything that is not a complete endraw tag stays part of the
    // text, including "{% endrawx %}" and an endraw with further words in it.
    for (std::size_t at = src_.find("{%", pos_); at != std::string_view::npos; at = src_.find("{%", at + 2)) {
      std::size_t p = at + 2;
      bool strip_before = p < n && src_[p] == '-';
      if (p < n && (src_[p] == '-' || src_[p] == '+')) ++p;
      while (p < n && is_ascii_blank(src_[p])) ++p;
      if (src_.substr(p, 6) != "endraw" || (p + 6 < n && is_name_char(src_[p + 6]))) continue;
      p += 6;
      while (p < n && is_ascii_blank(src_[p])) ++p;
      bool strip_after = p < n && src_[p] == '-';
      if (strip_after) ++p;
      if (src_.substr(p, 2) != "%}") continue;
      // A pending trim from "{% raw -%}" is applied here, and `strip_before` trims for "{%- endraw
      // %}". The lines of the endraw tag are counted separately, as they are not in the text.
      emit_text(src_.substr(pos_, at - pos_), strip_before);
      count_lines(src_.substr(at, p + 2 - at));
      pos_ = p + 2;
      lstrip_next_ = strip_after;
      return;
    }
    fail(raw_line, "unclosed 'raw' block (missing 'endraw')");
  }

  const std::string& name_;
  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool lstrip_next_ = false;
  std::vector<Token> tokens_;
};

// Looks up a filter and its allowed number of arguments. Aliases such as "d" and "default" share
// one id. The output parameters are left untouched when the name is unknown.
bool filter_by_name(std::string_view name, FilterId& id, std::size_t& min_args, std::size_t& max_args) {
  struct Entry {
    std::string_view name;
    FilterId id;
    std::size_t min_args, max_args;
  };
  static constexpr Entry table[] = {
      {"e", FilterId::escape, 0, 0},        {"escape", FilterId::escape, 0, 0},
      {"safe", FilterId::safe, 0, 0},       {"default", FilterId::default_, 0, 2},
      {"d", FilterId::default_, 0, 2},      {"length", FilterId::length, 0, 0},
      {"count", FilterId::length, 0, 0},    {"lower", FilterId::lower, 0, 0},
      {"upper", FilterId::upper, 0, 0},     {"trim", FilterId::trim, 0, 0},
      {"string", FilterId::string, 0, 0},   {"join", FilterId::join, 0, 1},
      {"tojson", FilterId::tojson, 0, 0},
  };
  for (const auto& e : table) {
    if (e.name == name) {
      id = e.id;
      min_args = e.min_args;
      max_args = e.max_args;
      return true;
    }
  }
  return false;
}

// Leaves `id` untouched when the name is unknown.
bool test_by_name(std::string_view name, TestId& id) {
  static constexpr std::pair<std::string_view, TestId> table[] = {
      {"defined", TestId::defined}, {"undefined", TestId::undefined}, {"none", TestId::none},
      {"string", TestId::string},   {"number", TestId::number},       {"mapping", TestId::mapping},
      {"sequence", TestId::sequence},
  };
  for (const auto& [n, t] : table) {
    if (n == name) {
      id = t;
      return true;
    }
  }
  return false;
}

// These words cannot be variable, loop or block names, nor start an expression as a name. Words
// after a dot are not checked against this list, so `d.in` is an attribute.
bool is_keyword(std::string_view s) {
  for (std::string_view k : {"and", "or", "not", "in", "is", "if", "else", "true", "false", "none", "True", "False",
                             "None"})
    if (s == k) return true;
  return false;
}

// Recursive descent over the token list, with one method per precedence level, each calling the
// next tighter one. The first error throws a TemplateError and drops the whole tree. The token
// list must end with `Tok::end` and is never changed, so references to tokens stay valid while
// parsing.
class Parser {
 public:
  Parser(std::string name, std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    tpl_ = std::make_unique<Template>();
    tpl_->name = std::move(name);
  }

  // Moves the template out, so a parser can run only once. With no end tags given, parsing goes on
  // to the end of the tokens.
  std::unique_ptr<Template> run() {
    tpl_->root = subparse({}, "", 0);
    return std::move(tpl_);
  }

 private:
  // ---- token helpers ----
  const Token& cur() const { return tokens_[pos_]; }
  // Stops at the last token instead of running past the list.
  const Token& peek(std::size_t ahead = 1) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  // Returns the consumed token. It does not move past the final `end` token, so repeated calls at
  // the end of a template are harmless.
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  bool at_op(std::string_view op) const { return cur().type == Tok::op && cur().text == op; }
  bool at_name(std::string_view n) const { return cur().type == Tok::name && cur().text == n; }
  bool accept_op(std::string_view op) {
    if (!at_op(op)) return false;
    next();
    return true;
  }
  bool accept_name(std::string_view n) {
    if (!at_name(n)) return false;
    next();
    return true;
  }

  [[noreturn]] void fail(int line, const std::string& message) const {
    throw TemplateError(tpl_->name, line, message);
  }

  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::text: return "text";
      case Tok::var_begin: return "'{{'";
      case Tok::var_end: return "'}}'";
      case Tok::block_begin: return "'{%'";
      case Tok::block_end: return "'%}'";
      case Tok::string: return "a string";
      case Tok::end: return "the end of the template";
      default: return "'" + t.text + "'";
    }
  }

  // Describes the current token, so it has to be called before that token is consumed.
  [[noreturn]] void unexpected(std::string_view expected) const {
    fail(cur().line, "unexpected " + describe(cur()) + ", expected " + std::string(expected));
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) unexpected("'" + std::string(op) + "'");
  }
  void expect_block_end() {
    if (cur().type != Tok::block_end) unexpected("'%}'");
    next();
  }
  // Reserved words are refused, which stops `{% set true = 1 %}` from defining a variable that
  // expressions could never read.
  std::string expect_name(std::string_view what) {
    if (cur().type != Tok::name || is_keyword(cur().text)) unexpected(what);
    return next().text;
  }

  // ---- statements ----

  // Parses nodes until a tag whose name is in `ends`; returns with the
  // current token on that name. `opened` names the tag that needs the end.
  Body subparse(std::initializer_list<std::string_view> ends, std::string_view opened, int opened_line) {
    Body body;
    for (;;) {
      const Token& t = cur();
      switch (t.type) {
        case Tok::text:
          // A comment or a raw block splits text into several tokens; joining them keeps one node
          // for a continuous stretch.
          if (!body.empty() && body.back()->kind == Node::Kind::text)
            static_cast<TextNode&>(*body.back()).text += t.text;
          else
            body.push_back(std::make_unique<TextNode>(t.line, t.text));
          next();
          break;
        case Tok::var_begin: {
          next();
          auto out = std::make_unique<OutputNode>(t.line);
          // Checked here so that an empty {{ }} gets a clearer message than the general one from
          // parse_primary().
          if (cur().type == Tok::var_end) fail(cur().line, "expected an expression in '{{ }}'");
          out->expr = parse_expression();
          if (cur().type != Tok::var_end) unexpected("'}}'");
          next();
          body.push_back(std::move(out));
          break;
        }
        case Tok::block_begin: {
          const int line = t.line;
          next();
          if (cur().type != Tok::name) unexpected("a tag name");
          const std::string& tag = cur().text;
          // End tags are compared before ordinary tags, so "else" closes a body when the caller
          // asks for it and is an error anywhere else. The name is left for the caller to consume,
          // which then knows which end it met.
          for (auto e : ends)
            if (tag == e) return body;
          parse_statement(tag, line, body, ends);
          break;
        }
        case Tok::end:
          // The last entry of `ends` is the tag that must come in the end, so callers list it
          // last: {"elif", "else", "endif"} reports a missing 'endif'. A caller that passes
          // `opened` must pass at least one end.
          if (!opened.empty())
            fail(opened_line, "unclosed '" + std::string(opened) + "' (missing '" + std::string(*(ends.end() - 1)) +
                                  "')");
          return body;
        default:
          unexpected("text or a tag");
      }
    }
  }

  // Each parse method called here starts with the current token on the tag name and returns after
  // the closing "%}".
  void parse_statement(const std::string& tag, int line, Body& body, std::initializer_list<std::string_view> ends) {
    if (tag == "if") return body.push_back(parse_if(line));
    if (tag == "for") return body.push_back(parse_for(line));
    if (tag == "set") return body.push_back(parse_set(line));
    if (tag == "block") return body.push_back(parse_block(line));
    if (tag == "extends") return body.push_back(parse_extends(line));
    if (tag == "include") return body.push_back(parse_include(line));
    std::string message;
    // Known end tags in the wrong place get their own wording. A second else in an if gives
    // "unexpected 'else' (expected 'endif')".
    for (std::string_view known : {"elif", "else", "endif", "endfor", "endblock", "endset", "endraw"})
      if (tag == known) message = "unexpected '" + tag + "'";
    if (message.empty()) message = "unknown tag '" + tag + "'";
    if (ends.size() > 0) message += " (expected '" + std::string(*(ends.end() - 1)) + "')";
    fail(line, message);
  }

  // Counts the open tags that have a body. It limits the recursion through subparse(), and
  // parse_extends() uses the count to tell whether it is at the top level.
  struct Nesting {
    explicit Nesting(Parser& p, int line) : parser(p) {
      if (++parser.nesting_ > kMaxTagNesting) parser.fail(line, "tags nested too deeply");
    }
    ~Nesting() { --parser.nesting_; }
    Parser& parser;
  };

  NodePtr parse_if(int line) {
    Nesting guard(*this, line);
    next();  // if
    auto node = std::make_unique<IfNode>(line);
    ExprPtr cond = parse_expression();
    expect_block_end();
    node->branches.emplace_back(std::move(cond), subparse({"elif", "else", "endif"}, "if", line));
    for (;;) {
      // subparse() returned on one of the three names, so this consumes the tag that ended the
      // previous body.
      const std::string tag = next().text;
      if (tag == "elif") {
        ExprPtr c = parse_expression();
        expect_block_end();
        node->branches.emplace_back(std::move(c), subparse({"elif", "else", "endif"}, "if", line));
      } else if (tag == "else") {
        expect_block_end();
        // Only endif is accepted from here on, so an elif or a second else after the else is an
        // error.
        node->otherwise = subparse({"endif"}, "if", line);
        next();  // endif
        break;
      } else {
        break;  // endif
      }
    }
    expect_block_end();
    return node;
  }

  NodePtr parse_for(int line) {
    Nesting guard(*this, line);
    next();  // for
    auto node = std::make_unique<ForNode>(line);
    node->targets.push_back(expect_name("a loop variable name"));
    while (accept_op(",")) node->targets.push_back(expect_name("a loop variable name"));
    if (!accept_name("in")) unexpected("'in'");
    // Parsed without the inline condition, so that in `for x in items if x.on` the `if` is left to
    // become the loop's filter. A conditional sequence needs parentheses: `in (a if c else b)`.
    node->sequence = parse_expression(false);
    if (accept_name("if")) node->condition = parse_expression();
    expect_block_end();
    node->body = subparse({"else", "endfor"}, "for", line);
    if (next().text == "else") {
      expect_block_end();
      node->otherwise = subparse({"endfor"}, "for", line);
      next();  // endfor
    }
    expect_block_end();
    return node;
  }

  NodePtr parse_set(int line) {
    next();  // set
    auto node = std::make_unique<SetNode>(line);
    node->target = expect_name("a variable name");
    if (accept_op("=")) {
      node->value = parse_expression();
      expect_block_end();
      return node;
    }
    // With neither "=" nor the end of the tag after the name, the error asks for "=". An immediate
    // end of the tag starts the capturing form.
    if (cur().type != Tok::block_end) unexpected("'='");
    next();
    Nesting guard(*this, line);
    node->body = subparse({"endset"}, "set", line);
    next();  // endset
    expect_block_end();
    return node;
  }

  NodePtr parse_block(int line) {
    Nesting guard(*this, line);
    next();  // block
    auto node = std::make_unique<BlockNode>(line);
    node->name = expect_name("a block name");
    if (tpl_->blocks.count(node->name)) fail(line, "block '" + node->name + "' defined twice");
    // Registered before the body is parsed, so a nested block with the same name is also found to
    // be a duplicate. The map holds a plain pointer; the tree owns the node, whose address does
    // not change when the unique_ptr is moved.
    tpl_->blocks[node->name] = node.get();
    accept_name("scoped");  // blocks always see the variables around them
    expect_block_end();
    // Lets make_call() accept super() only while a block body is being parsed.
    ++blocks_open_;
    node->body = subparse({"endblock"}, "block", line);
    --blocks_open_;
    next();  // endblock
    if (cur().type == Tok::name) {
      if (cur().text != node->name)
        fail(cur().line, "'endblock " + cur().text + "' does not close block '" + node->name + "'");
      next();
    }
    expect_block_end();
    return node;
  }

  // The parent may be any expression, so its name can come from a variable. A second extends is
  // refused at parse time.
  NodePtr parse_extends(int line) {
    if (nesting_ > 0) fail(line, "'extends' must be at the top level of a template");
    if (has_extends_) fail(line, "template extends more than one parent");
    has_extends_ = true;
    next();  // extends
    auto node = std::make_unique<ExtendsNode>(line);
    node->parent = parse_expression();
    expect_block_end();
    return node;
  }

  NodePtr parse_include(int line) {
    next();  // include
    auto node = std::make_unique<IncludeNode>(line);
    node->name = parse_expression();
    if (accept_name("ignore")) {
      if (!accept_name("missing")) unexpected("'missing'");
      node->ignore_missing = true;
    }
    // "with context" is accepted and not recorded, since an include sees the current variables
    // anyway.
    if (accept_name("with") && !accept_name("context")) unexpected("'context'");
    expect_block_end();
    return node;
  }

  // ---- expressions ----

  struct Depth {
    // Limits how deeply the parse methods call each other, so that input such as a long run of "("
    // ends in an error and not in a stack overflow. Chains built in a loop do not recurse here;
    // set_depth() limits those.
    explicit Depth(Parser& p) : parser(p) {
      if (++parser.expr_nesting_ > kMaxExpressionDepth)
        parser.fail(parser.cur().line, "expression nested too deeply");
    }
    ~Depth() { --parser.expr_nesting_; }
    Parser& parser;
  };

  // Records the height of a new node from its children. The node is taken by
  // reference so that the children can still be read through it.
  template <class T>
  std::unique_ptr<T> seal(std::unique_ptr<T>&& e, std::initializer_list<const Expr*> children) {
    int d = 0;
    // Null children are skipped: a conditional without else has no third part.
    for (const Expr* c : children)
      if (c) d = std::max(d, c->depth);
    return set_depth(std::move(e), d + 1);
  }
  template <class T>
  std::unique_ptr<T> seal_list(std::unique_ptr<T>&& e, const std::vector<ExprPtr>& items, const Expr* extra) {
    // `extra` is the object or operand the arguments belong to, or null if there is none.
    int d = extra ? extra->depth : 0;
    for (const auto& c : items) d = std::max(d, c->depth);
    return set_depth(std::move(e), d + 1);
  }
  template <class T>
  std::unique_ptr<T> set_depth(std::unique_ptr<T>&& e, int depth) {
    std::unique_ptr<T> out = std::move(e);
    out->depth = depth;
    // Operators of equal precedence are parsed in a loop, so `a + a + a` makes the tree one level
    // higher per operator without deeper parser calls. The height needs its own limit, because
    // destroying nested unique_ptrs recurses once per level.
    if (depth > kMaxExpressionDepth) fail(out->line, "expression nested too deeply");
    return out;
  }

  // `with_condition` is false only for the sequence of a for loop, where a following `if` belongs
  // to the loop.
  ExprPtr parse_expression(bool with_condition = true) {
    Depth guard(*this);
    return with_condition ? parse_condition() : parse_or();
  }

  ExprPtr parse_condition() {
    ExprPtr e = parse_or();
    while (at_name("if")) {
      auto c = std::make_unique<CondExpr>(next().line);
      c->then = std::move(e);
      c->condition = parse_or();
      // The else part is a whole expression, so `a if p else b if q else c` reads as `a if p else
      // (b if q else c)`. Without an else the pointer stays null.
      if (accept_name("else")) c->otherwise = parse_expression();
      e = seal(std::move(c), {c->then.get(), c->condition.get(), c->otherwise.get()});
    }
    return e;
  }

  ExprPtr binary(BinaryOp op, int line, ExprPtr left, ExprPtr right) {
    auto b = std::make_unique<BinaryExpr>(line);
    b->op = op;
    b->left = std::move(left);
    b->right = std::move(right);
    // `std::move` is only a cast here and seal() takes a reference, so `b` still holds its node
    // while the child pointers are read.
    return seal(std::move(b), {b->left.get(), b->right.get()});
  }

  ExprPtr parse_or() {
    ExprPtr e = parse_and();
    while (at_name("or")) {
      int line = next().line;
      // The tree so far becomes the left operand, which makes equal operators group from the left.
      e = binary(BinaryOp::or_, line, std::move(e), parse_and());
    }
    return e;
  }

  ExprPtr parse_and() {
    ExprPtr e = parse_not();
    while (at_name("and")) {
      int line = next().line;
      e = binary(BinaryOp::and_, line, std::move(e), parse_not());
    }
    return e;
  }

  // Looser than comparisons: `not a == b` is `not (a == b)`. It calls itself for repeated nots,
  // hence the depth guard.
  ExprPtr parse_not() {
    if (at_name("not")) {
      Depth guard(*this);
      auto u = std::make_unique<UnaryExpr>(Expr::Kind::not_, next().line);
      u->operand = parse_not();
      return seal(std::move(u), {u->operand.get()});
    }
    return parse_compare();
  }

  // A chain is kept flat in one node: `1 < x <= 5` has 1 as `first` and the pairs (lt, x) and (le,
  // 5) in `rest`. This keeps x a single node although it is compared twice.
  ExprPtr parse_compare() {
    ExprPtr first = parse_math1();
    std::unique_ptr<CompareExpr> cmp;
    for (;;) {
      CompareOp op;
      const Token& t = cur();
      if (t.type == Tok::op && t.text == "==") op = CompareOp::eq;
      else if (t.type == Tok::op && t.text == "!=") op = CompareOp::ne;
      else if (t.type == Tok::op && t.text == "<") op = CompareOp::lt;
      else if (t.type == Tok::op && t.text == "<=") op = CompareOp::le;
      else if (t.type == Tok::op && t.text == ">") op = CompareOp::gt;
      else if (t.type == Tok::op && t.text == ">=") op = CompareOp::ge;
      else if (at_name("in")) op = CompareOp::in;
      else if (at_name("not") && peek().type == Tok::name && peek().text == "in") {
        op = CompareOp::not_in;
        // Steps over "not"; the call after the loop's choice then consumes "in". A "not" without
        // "in" behind it ends the comparison.
        next();
      } else break;
      int line = next().line;
      if (!cmp) {
        cmp = std::make_unique<CompareExpr>(line);
        cmp->first = std::move(first);
      }
      cmp->rest.emplace_back(op, parse_math1());
      // The height is that of the tallest operand plus one, so a longer chain does not make the
      // tree higher.
      int d = cmp->first->depth;
      for (const auto& r : cmp->rest) d = std::max(d, r.second->depth);
      cmp = set_depth(std::move(cmp), d + 1);
    }
    if (!cmp) return first;
    return cmp;
  }

  // Groups from the left: `10 - 4 - 3` is `(10 - 4) - 3`, which is 3. As `~` binds tighter, `1 ~ 2
  // + 3` is `(1 ~ 2) + 3`.
  ExprPtr parse_math1() {
    ExprPtr e = parse_concat();
    for (;;) {
      BinaryOp op;
      if (at_op("+")) op = BinaryOp::add;
      else if (at_op("-")) op = BinaryOp::sub;
      else break;
      int line = next().line;
      e = binary(op, line, std::move(e), parse_concat());
    }
    return e;
  }

  ExprPtr parse_concat() {
    ExprPtr e = parse_math2();
    while (at_op("~")) {
      int line = next().line;
      e = binary(BinaryOp::concat, line, std::move(e), parse_math2());
    }
    return e;
  }

  ExprPtr parse_math2() {
    ExprPtr e = parse_unary(true);
    for (;;) {
      BinaryOp op;
      if (at_op("*")) op = BinaryOp::mul;
      else if (at_op("/")) op = BinaryOp::div;
      else if (at_op("//")) op = BinaryOp::floordiv;
      else if (at_op("%")) op = BinaryOp::mod;
      else break;
      int line = next().line;
      e = binary(op, line, std::move(e), parse_unary(true));
    }
    return e;
  }

  // `with_filters` is false for the operand of a sign, so filters and tests apply to the signed
  // value: `-5|string` filters -5. Attributes, indexes and calls bind tighter than the sign, so
  // `-a.b` negates `a.b`.
  ExprPtr parse_unary(bool with_filters) {
    Depth guard(*this);
    ExprPtr e;
    if (at_op("-") || at_op("+")) {
      auto u = std::make_unique<UnaryExpr>(at_op("-") ? Expr::Kind::neg : Expr::Kind::pos, cur().line);
      next();
      u->operand = parse_unary(false);
      e = seal(std::move(u), {u->operand.get()});
    } else {
      e = parse_primary();
    }
    e = parse_postfix(std::move(e));
    if (with_filters) e = parse_filters(std::move(e));
    return e;
  }

  ExprPtr literal(int line, nlohmann::json value) {
    auto l = std::make_unique<LiteralExpr>(line);
    l->value = TemplateValue(std::move(value));
    return l;
  }

  ExprPtr parse_primary() {
    const Token& t = cur();
    const int line = t.line;
    switch (t.type) {
      case Tok::name: {
        std::string n = next().text;
        if (n == "true" || n == "True") return literal(line, true);
        if (n == "false" || n == "False") return literal(line, false);
        if (n == "none" || n == "None") return literal(line, nullptr);
        // Reached by words such as "and" or "in" where a value should stand; without the check
        // they would become variable names.
        if (is_keyword(n)) fail(line, "unexpected '" + n + "', expected an expression");
        return std::make_unique<NameExpr>(line, std::move(n));
      }
      case Tok::string: {
        std::string s = next().text;
        while (cur().type == Tok::string) s += next().text;  // "a" "b" is "ab"
        return literal(line, std::move(s));
      }
      case Tok::integer: {
        std::string digits = next().text;
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size()) return literal(line, v);
        // An integer too large for 64 bits becomes a decimal: 9223372036854775807 is kept exactly,
        // 9223372036854775808 is read as a double.
        return literal(line, parse_double(digits));
      }
      case Tok::decimal:
        return literal(line, parse_double(next().text));
      case Tok::op:
        if (t.text == "(") {
          next();
          // Parentheses create no node of their own; they only start again at the lowest
          // precedence. A comma inside them fails at expect_op(), as there are no tuples.
          ExprPtr e = parse_expression();
          expect_op(")");
          return e;
        }
        if (t.text == "[") {
          next();
          auto list = std::make_unique<ListExpr>(line);
          // Testing for the bracket before each item allows the empty list and a trailing comma,
          // as in `[1, 2,]`.
          while (!at_op("]")) {
            list->items.push_back(parse_expression());
            if (!accept_op(",")) break;
          }
          expect_op("]");
          return seal_list(std::move(list), list->items, nullptr);
        }
        if (t.text == "{") {
          next();
          auto dict = std::make_unique<DictExpr>(line);
          // The height is tracked by hand because seal_list() takes a plain list of expressions
          // and not pairs.
          int d = 0;
          while (!at_op("}")) {
            ExprPtr k = parse_expression();
            expect_op(":");
            ExprPtr v = parse_expression();
            d = std::max({d, k->depth, v->depth});
            dict->items.emplace_back(std::move(k), std::move(v));
            if (!accept_op(",")) break;
          }
          expect_op("}");
          return set_depth(std::move(dict), d + 1);
        }
        break;
      default:
        break;
    }
    unexpected("an expression");
  }

  static double parse_double(const std::string& text) {
    double v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) return HUGE_VAL;
    return v;
  }

  // Allows a trailing comma, like lists do.
  std::vector<ExprPtr> parse_call_args() {
    std::vector<ExprPtr> args;
    expect_op("(");
    while (!at_op(")")) {
      // Looks one token ahead to give keyword arguments a message of their own. `f(a == b)` is not
      // affected, because "==" is a single token.
      if (cur().type == Tok::name && peek().type == Tok::op && peek().text == "=")
        fail(cur().line, "keyword arguments are not supported");
      args.push_back(parse_expression());
      if (!accept_op(",")) break;
    }
    expect_op(")");
    return args;
  }

  // Applies suffixes from left to right, each wrapping the expression built so far, so `a.b[0].c`
  // ends as the attribute c of an item of `a.b`.
  ExprPtr parse_postfix(ExprPtr e) {
    for (;;) {
      const int line = cur().line;
      if (accept_op(".")) {
        if (cur().type == Tok::name) {
          auto a = std::make_unique<AttrExpr>(line);
          a->object = std::move(e);
          a->name = next().text;
          e = seal(std::move(a), {a->object.get()});
        } else if (cur().type == Tok::integer) {
          auto i = std::make_unique<ItemExpr>(line);
          i->object = std::move(e);
          // The current token is an integer, so this reads just that number: `a.0.1` is item 1 of
          // item 0, the same as `a[0][1]`.
          i->key = parse_primary();
          e = seal(std::move(i), {i->object.get(), i->key.get()});
        } else {
          unexpected("an attribute name");
        }
      } else if (accept_op("[")) {
        if (at_op("]")) unexpected("an index");
        auto i = std::make_unique<ItemExpr>(line);
        i->object = std::move(e);
        i->key = parse_expression();
        expect_op("]");
        e = seal(std::move(i), {i->object.get(), i->key.get()});
      } else if (at_op("(")) {
        e = make_call(std::move(e), line);
      } else {
        return e;
      }
    }
  }

  // Turns the callee into a call node, starting on the "(". Whether a function or method of that
  // name exists is not checked here. Calling anything else, such as `a[0]()` or `f()()`, is an
  // error.
  ExprPtr make_call(ExprPtr callee, int line) {
    if (callee->kind == Expr::Kind::name) {
      std::string name = static_cast<NameExpr&>(*callee).name;
      auto args = parse_call_args();
      if (name == "super") {
        if (!args.empty()) fail(line, "super() takes no arguments");
        if (blocks_open_ == 0) fail(line, "super() used outside a block");
        return std::make_unique<Expr>(Expr::Kind::super_, line);
      }
      auto c = std::make_unique<CallExpr>(line);
      c->function = std::move(name);
      c->args = std::move(args);
      return seal_list(std::move(c), c->args, nullptr);
    }
    if (callee->kind == Expr::Kind::attr) {
      auto& attr = static_cast<AttrExpr&>(*callee);
      auto m = std::make_unique<MethodExpr>(line);
      // `x.lower` was already parsed as an attribute. Its object and name are moved into the
      // method node, and the emptied attribute node is dropped with `callee`.
      m->object = std::move(attr.object);
      m->method = std::move(attr.name);
      m->args = parse_call_args();
      return seal_list(std::move(m), m->args, m->object.get());
    }
    fail(line, "only functions and methods can be called");
  }

  // Filters and tests share one loop and apply from left to right, so `x|trim|length is number`
  // tests the length of the trimmed text. They bind tighter than binary operators: `a ~ b|upper`
  // changes only `b`.
  ExprPtr parse_filters(ExprPtr e) {
    for (;;) {
      const int line = cur().line;
      if (accept_op("|")) {
        if (cur().type != Tok::name) unexpected("a filter name");
        const std::string name = next().text;
        auto f = std::make_unique<FilterExpr>(line);
        std::size_t min_args = 0, max_args = 0;
        // Names and argument counts are checked while parsing, so a misspelt filter fails even in
        // a branch that would not be rendered.
        if (!filter_by_name(name, f->filter, min_args, max_args)) fail(line, "unknown filter '" + name + "'");
        if (at_op("(")) f->args = parse_call_args();
        if (f->args.size() < min_args || f->args.size() > max_args)
          fail(line, "filter '" + name + "' takes at most " + std::to_string(max_args) + " argument" +
                         (max_args == 1 ? "" : "s"));
        f->operand = std::move(e);
        e = seal_list(std::move(f), f->args, f->operand.get());
      } else if (accept_name("is")) {
        auto t = std::make_unique<TestExpr>(line);
        t->negated = accept_name("not");
        // expect_name() would not do here, as it refuses reserved words and "none" is also the
        // name of a test.
        if (cur().type != Tok::name) unexpected("a test name");
        const std::string name = next().text;
        if (!test_by_name(name, t->test)) fail(line, "unknown test '" + name + "'");
        t->operand = std::move(e);
        e = seal(std::move(t), {t->operand.get()});
      } else {
        return e;
      }
    }
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::unique_ptr<Template> tpl_;
  // Number of open tags with a body; 0 means the top level of the template.
  int nesting_ = 0;
  // Current recursion depth of the expression methods, kept apart from the tag nesting.
  int expr_nesting_ = 0;
  int blocks_open_ = 0;
  bool has_extends_ = false;
};

}  // namespace

std::unique_ptr<Template> parse_template(std::string name, std::string_view source) {
  // `text` has to live until the lexer is done, since the lexer only holds a view of it.
  const std::string text = normalise_source(source);
  std::vector<Token> tokens = Lexer(name, text).run();
  // `name` may be moved only now: the lexer used it by reference for its error messages.
  return Parser(std::move(name), std::move(tokens)).run();
}

}  // namespace ombrix::web::detail
