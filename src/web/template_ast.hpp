// Internals of the template engine: the parsed tree of a template, the
// parser's entry point and the text helpers shared by parser and renderer.
#pragma once

#include "web/template_engine.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrix::web::detail {

// Limits that turn hostile or broken templates into errors instead of stack
// overflows or runaway memory.
inline constexpr int kMaxExpressionDepth = 100;  // nesting of one expression
inline constexpr int kMaxTagNesting = 100;       // if/for/block/set nested in one template
inline constexpr int kMaxRenderDepth = 400;      // nested bodies while rendering
inline constexpr int kMaxIncludeDepth = 40;      // include inside include ...
inline constexpr int kMaxExtendsChain = 64;      // child -> parent -> ... levels

struct ValueAccess {
  static const std::shared_ptr<const nlohmann::json>& node(const TemplateValue& v) { return v.node_; }
  static TemplateValue make(std::shared_ptr<const nlohmann::json> node, bool safe) {
    TemplateValue v;
    v.node_ = std::move(node);
    v.safe_ = safe;
    return v;
  }
};

// ---- expressions ----

enum class FilterId { escape, safe, default_, length, lower, upper, trim, string, join, tojson };
enum class TestId { defined, undefined, none, string, number, mapping, sequence };
enum class BinaryOp { add, sub, mul, div, floordiv, mod, concat, and_, or_ };
enum class CompareOp { eq, ne, lt, le, gt, ge, in, not_in };

struct Expr {
  enum class Kind { literal, list, dict, name, attr, item, call, method, super_, filter, test, not_, neg, pos,
                    binary, compare, cond };
  Expr(Kind k, int l) : kind(k), line(l) {}
  virtual ~Expr() = default;
  Kind kind;
  int line;
  int depth = 1;  // height of the tree below, bounded by kMaxExpressionDepth
};
using ExprPtr = std::unique_ptr<Expr>;

struct LiteralExpr : Expr {
  explicit LiteralExpr(int l) : Expr(Kind::literal, l) {}
  TemplateValue value;
};
struct ListExpr : Expr {
  explicit ListExpr(int l) : Expr(Kind::list, l) {}
  std::vector<ExprPtr> items;
};
struct DictExpr : Expr {
  explicit DictExpr(int l) : Expr(Kind::dict, l) {}
  std::vector<std::pair<ExprPtr, ExprPtr>> items;
};
struct NameExpr : Expr {
  NameExpr(int l, std::string n) : Expr(Kind::name, l), name(std::move(n)) {}
  std::string name;
};
struct AttrExpr : Expr {  // object.name
  explicit AttrExpr(int l) : Expr(Kind::attr, l) {}
  ExprPtr object;
  std::string name;
};
struct ItemExpr : Expr {  // object[key]
  explicit ItemExpr(int l) : Expr(Kind::item, l) {}
  ExprPtr object, key;
};
struct CallExpr : Expr {  // a registered function
  explicit CallExpr(int l) : Expr(Kind::call, l) {}
  std::string function;
  std::vector<ExprPtr> args;
};
struct MethodExpr : Expr {  // object.method(args)
  explicit MethodExpr(int l) : Expr(Kind::method, l) {}
  ExprPtr object;
  std::string method;
  std::vector<ExprPtr> args;
};
struct FilterExpr : Expr {
  explicit FilterExpr(int l) : Expr(Kind::filter, l) {}
  ExprPtr operand;
  FilterId filter{};
  std::vector<ExprPtr> args;
};
struct TestExpr : Expr {
  explicit TestExpr(int l) : Expr(Kind::test, l) {}
  ExprPtr operand;
  TestId test{};
  bool negated = false;
};
struct UnaryExpr : Expr {  // not, -, +
  UnaryExpr(Kind k, int l) : Expr(k, l) {}
  ExprPtr operand;
};
struct BinaryExpr : Expr {
  explicit BinaryExpr(int l) : Expr(Kind::binary, l) {}
  BinaryOp op{};
  ExprPtr left, right;
};
struct CompareExpr : Expr {  // a < b <= c
  explicit CompareExpr(int l) : Expr(Kind::compare, l) {}
  ExprPtr first;
  std::vector<std::pair<CompareOp, ExprPtr>> rest;
};
struct CondExpr : Expr {  // then if condition else otherwise
  explicit CondExpr(int l) : Expr(Kind::cond, l) {}
  ExprPtr then, condition, otherwise;  // otherwise may be empty: undefined
};

// ---- statements ----

struct Node {
  enum class Kind { text, output, if_, for_, set, block, extends, include };
  Node(Kind k, int l) : kind(k), line(l) {}
  virtual ~Node() = default;
  Kind kind;
  int line;
};
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct TextNode : Node {
  TextNode(int l, std::string t) : Node(Kind::text, l), text(std::move(t)) {}
  std::string text;
};
struct OutputNode : Node {
  explicit OutputNode(int l) : Node(Kind::output, l) {}
  ExprPtr expr;
};
struct IfNode : Node {
  explicit IfNode(int l) : Node(Kind::if_, l) {}
  std::vector<std::pair<ExprPtr, Body>> branches;
  Body otherwise;
};
struct ForNode : Node {
  explicit ForNode(int l) : Node(Kind::for_, l) {}
  std::vector<std::string> targets;
  ExprPtr sequence, condition;  // condition may be empty
  Body body, otherwise;
};
struct SetNode : Node {
  explicit SetNode(int l) : Node(Kind::set, l) {}
  std::string target;
  ExprPtr value;  // empty for {% set x %}...{% endset %}
  Body body;
};
struct BlockNode : Node {
  explicit BlockNode(int l) : Node(Kind::block, l) {}
  std::string name;
  Body body;
};
struct ExtendsNode : Node {
  explicit ExtendsNode(int l) : Node(Kind::extends, l) {}
  ExprPtr parent;
};
struct IncludeNode : Node {
  explicit IncludeNode(int l) : Node(Kind::include, l) {}
  ExprPtr name;
  bool ignore_missing = false;
};

struct Template {
  std::string name;
  Body root;
  std::unordered_map<std::string, const BlockNode*> blocks;  // every block, nested ones too
};

// Throws TemplateError naming `name` and the line.
std::unique_ptr<Template> parse_template(std::string name, std::string_view source);

// ---- text helpers ----

void append_utf8(std::string& out, char32_t cp);
std::size_t utf8_length(std::string_view s);
std::vector<std::string> utf8_chars(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
void append_html_escaped(std::string& out, std::string_view text);
// JSON as Python's json.dumps(sort_keys=True) writes it, with < > & ' as
// \u escapes so the result can sit inside HTML and <script>.
std::string html_safe_json(const nlohmann::json& value);

}  // namespace ombrix::web::detail
