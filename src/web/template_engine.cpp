// Template values, the renderer that walks a parsed template, and the
// engine's folder look-up and cache of parsed templates.
#include "web/template_engine.hpp"

#include "core/text.hpp"
#include "core/value_text.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "web/template_ast.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>

namespace ombrix::web {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using detail::ValueAccess;

// ---- TemplateValue ----

TemplateValue::TemplateValue(Json value) : node_(std::make_shared<const Json>(std::move(value))) {}

// Wraps finished HTML as a JSON string and sets the flag that makes emit_value() and the text
// filters pass it on unescaped. Text that came from data must be escaped before it gets here.
TemplateValue TemplateValue::markup(std::string html) {
  TemplateValue v(Json(std::move(html)));
  v.safe_ = true;
  return v;
}

const Json& TemplateValue::json() const {
  // The static null gives the returned reference something to point at after the call. An
  // undefined value therefore reads as null here, and callers that must tell the two apart ask
  // is_undefined() first.
  static const Json null_value;
  return node_ ? *node_ : null_value;
}

std::string TemplateValue::text() const {
  std::string out;
  if (node_) append_value_text(out, *node_);
  return out;
}

// Zero, null, undefined and empty strings, lists and dicts count as false. The text of a string is
// not looked at, so "0" is true while the number 0 is false.
bool TemplateValue::truthy() const {
  if (!node_) return false;
  const Json& j = *node_;
  switch (j.type()) {
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0.0;
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    default: return false;
  }
}

// ---- errors and escaping ----

namespace {
// A line of 0 or less means that no line is known, and the number is left out: "page.html:12:
// message" against "page.html: message".
std::string located(const std::string& name, int line, const std::string& message) {
  return line > 0 ? name + ":" + std::to_string(line) + ": " + message : name + ": " + message;
}
}  // namespace

// The base class is initialised before the members, so located() reads name before it is moved
// into template_name. The bare message is kept beside the located text of what().
TemplateError::TemplateError(std::string name, int l, const std::string& msg)
    : std::runtime_error(located(name, l, msg)), template_name(std::move(name)), line(l), message(msg) {}


// ---- rendering ----

namespace detail {

namespace {

// The aliasing shared_ptr points at one node but shares ownership of the whole document. Nothing
// is copied, and a child stays valid after the value it came from is gone. A child never carries
// the safe flag, so its text is escaped on output.
TemplateValue child_of(const std::shared_ptr<const Json>& owner, const Json& node) {
  return ValueAccess::make(std::shared_ptr<const Json>(owner, &node), false);
}

TemplateValue text_value(std::string s, bool safe) {
  return safe ? TemplateValue::markup(std::move(s)) : TemplateValue(Json(std::move(s)));
}

// Names for error messages. Undefined is tested first because json() would present it as null and
// it would be reported as "none".
std::string type_name(const TemplateValue& v) {
  if (v.is_undefined()) return "undefined";
  switch (v.json().type()) {
    case Json::value_t::null: return "none";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "value";
  }
}

// A number as Python sees it: booleans count as 0 and 1.
struct Number {
  // The value is in i when is_int is true and in d otherwise; as_double() picks the right one for
  // mixed arithmetic.
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0;
  double as_double() const { return is_int ? static_cast<double>(i) : d; }
};

// Returns false and leaves n untouched for undefined, null, strings, lists and dicts, so callers
// can try both operands and then report the types.
bool to_number(const TemplateValue& v, Number& n) {
  if (v.is_undefined()) return false;
  const Json& j = v.json();
  switch (j.type()) {
    case Json::value_t::boolean: n = {true, j.get<bool>() ? 1 : 0, 0}; return true;
    case Json::value_t::number_integer: n = {true, j.get<std::int64_t>(), 0}; return true;
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // An unsigned value above the signed maximum cannot go into i. For example
      // 9223372036854775808 (2^63) continues as a double, while 9223372036854775807 stays an
      // integer.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        n = {true, static_cast<std::int64_t>(u), 0};
      else
        n = {false, 0, static_cast<double>(u)};
      return true;
    }
    case Json::value_t::number_float: n = {false, 0, j.get<double>()}; return true;
    default: return false;
  }
}

// Undefined equals only undefined, not none. Numbers compare by value across types, so true == 1
// and 1 == 1.0 hold; the rest is left to JSON equality.
bool values_equal(const TemplateValue& a, const TemplateValue& b) {
  if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
  Number x, y;
  if (to_number(a, x) && to_number(b, y)) {
    if (x.is_int && y.is_int) return x.i == y.i;
    return x.as_double() == y.as_double();
  }
  return a.json() == b.json();
}

}  // namespace

// Bytes of text that count as one step of the budget, and the steps of one
// call of a registered function (static_url looks at a file).
constexpr std::size_t kBytesPerStep = 256;
constexpr std::uint64_t kFunctionCallSteps = 64;

// One Renderer serves one render. run() starts render_template(), which hands nodes to exec(),
// which in turn gets its values from eval(). Text goes to wherever out_ points, and work is
// counted in steps_. An error leaves through fail() and ends the whole render, so state that no
// guard restores needs no repair afterwards. Scopes and frames hold names as string views, so the
// templates must stay alive until the end.
class Renderer {
 public:
  // The empty deleter lets the caller's context take part in child_of() like an owned document,
  // without a copy. It also means that the context must outlive the render. The first scope holds
  // variables set at the top level.
  Renderer(const TemplateEngine& engine, const Json& context, const RenderBudget& budget)
      : engine_(engine), root_(&context, [](const Json*) {}), budget_(budget) {
    scopes_.emplace_back();
  }

  std::string run(std::shared_ptr<const Template> tpl, bool by_name) {
    std::string out;
    out_ = &out;
    // A template loaded by name is registered so that a later include or extends of the same name
    // gets this very version. One rendered from source is not, since its name need not stand for a
    // file.
    if (by_name) loaded_.emplace(tpl->name, tpl);
    // The tpl parameter keeps the template alive for the whole render, so plain pointers to it and
    // its nodes are enough from here on.
    current_ = tpl.get();
    try {
      render_template(*tpl);
    } catch (const Json::exception& e) {  // a safety net: every access is checked first
      fail(line_, std::string("internal error: ") + e.what());
    }
    return out;
  }

 private:
  // The owner is stored with the block because a block can be rendered while another template is
  // running, and errors must name the template that defines it.
  struct BlockLink {
    const BlockNode* node;
    const Template* owner;
  };
  // The blocks of one template render: each name with its definitions, the
  // most derived first, and the blocks being rendered (for super()).
  struct Frame {
    std::unordered_map<std::string_view, std::vector<BlockLink>> blocks;
    // Each entry is a block name and an index into its definitions. The last one is the innermost
    // block, from which super() moves to index + 1.
    std::vector<std::pair<std::string_view, std::size_t>> active;
  };
  using Scope = std::vector<std::pair<std::string_view, TemplateValue>>;

  // Counts nested blocks and bodies, so runaway recursion ends as a template error instead of
  // going ever deeper into the call stack.
  struct DepthGuard {
    explicit DepthGuard(Renderer& r) : renderer(r) {
      if (++renderer.depth_ > kMaxRenderDepth) renderer.fail(renderer.line_, "templates nested too deeply");
    }
    ~DepthGuard() { --renderer.depth_; }
    Renderer& renderer;
  };
  // Variables assigned while the guard lives vanish with it, on an exception too. Blocks, loops
  // and includes use it; if branches and set bodies do not, so their assignments stay in the
  // surrounding scope.
  struct ScopeGuard {
    explicit ScopeGuard(Renderer& r) : renderer(r) { renderer.scopes_.emplace_back(); }
    ~ScopeGuard() { renderer.scopes_.pop_back(); }
    Renderer& renderer;
  };
  // Sends output to `buffer` for a while, unsuppressed.
  struct Capture {
    // Suppression is lifted because a set body after an extends tag must still be collected: the
    // parent may print that variable. Both old values come back when the capture ends, so captures
    // can be nested.
    Capture(Renderer& r, std::string& buffer) : renderer(r), out(r.out_), suppress(r.suppress_) {
      renderer.out_ = &buffer;
      renderer.suppress_ = false;
    }
    ~Capture() {
      renderer.out_ = out;
      renderer.suppress_ = suppress;
    }
    Renderer& renderer;
    std::string* out;
    bool suppress;
  };

  // The message names the template in current_, which is why code that switches templates or
  // blocks must update current_ before it evaluates anything.
  [[noreturn]] void fail(int line, const std::string& message) const {
    throw TemplateError(current_ ? current_->name : std::string(), line, message);
  }

  // ---- templates ----

  const Template* find_template(const std::string& name) {
    // Entries are not removed during a render, so the returned pointer stays valid until it ends.
    // A name that was not found is not remembered, and the engine is asked again next time.
    auto it = loaded_.find(name);
    if (it != loaded_.end()) return it->second.get();
    auto tpl = engine_.load(name);
    if (!tpl) return nullptr;
    return loaded_.emplace(name, std::move(tpl)).first->second.get();
  }

  // The name is an ordinary expression, so a template can choose its parent or include at run
  // time. An undefined value reads as null, fails the string test and is reported as undefined.
  std::string template_name(const Expr& e, const char* tag) {
    TemplateValue v = eval(e);
    if (!v.json().is_string()) fail(e.line, std::string(tag) + " needs a template name, not " + type_name(v));
    return v.json().get<std::string>();
  }

  // Renders a template and, when it extends another, its parents in turn.
  // Output of a child stops at its extends tag; its variables and blocks
  // carry over to the parent.
  void render_template(const Template& start) {
    // Each template render has its own frame, so the blocks of an included template do not mix
    // with those of the template that includes it.
    Frame frame;
    Frame* const saved_frame = frame_;
    const Template* const saved_current = current_;
    frame_ = &frame;
    const Template* t = &start;
    for (int level = 1;; ++level) {
      // Blocks are registered before the root nodes run, and children come before parents. If page
      // extends base and both define "title", the list is [page, base], so index 0 is the
      // definition that replaces the others.
      for (const auto& [name, node] : t->blocks) frame.blocks[name].push_back({node, t});
      current_ = t;
      const Template* parent = nullptr;
      // The loop goes on after the extends tag so that later set, if and for nodes still run and
      // their variables reach the parent. Only printing stops.
      for (const auto& node : t->root) {
        if (node->kind != Node::Kind::extends) {
          exec(*node);
          continue;
        }
        line_ = node->line;
        const std::string name = template_name(*static_cast<const ExtendsNode&>(*node).parent, "extends");
        parent = find_template(name);
        if (!parent) fail(node->line, "template not found: '" + name + "'");
        // The level counts the templates in this chain, starting at 1. Without this limit a
        // template that extends itself would loop here until the step budget ran out.
        if (level >= kMaxExtendsChain) fail(node->line, "templates extend too deeply (does a template extend itself?)");
        suppress_ = true;
      }
      // The parent must print again. Clearing the flag instead of restoring it is enough, because
      // a template render starts only while suppress_ is false.
      suppress_ = false;
      if (!parent) break;
      t = parent;
    }
    current_ = saved_current;
    frame_ = saved_frame;
  }

  void render_block(std::string_view name, std::size_t index, int line) {
    auto it = frame_->blocks.find(name);
    if (it == frame_->blocks.end() || index >= it->second.size())
      fail(line, "block '" + std::string(name) + "' not found");
    const BlockLink link = it->second[index];
    DepthGuard depth(*this);
    const Template* const saved = current_;
    // When base renders a block that page overrides, errors inside the body must name page. The
    // old template is put back afterwards for the nodes that follow.
    current_ = link.owner;
    // Pushed before the body runs so that super() inside it can find this name and index.
    frame_->active.emplace_back(name, index);
    {
      // A variable set inside a block does not leak into the code after it, though the body can
      // still read the outer scopes.
      ScopeGuard scope(*this);
      exec_body(link.node->body);
    }
    frame_->active.pop_back();
    current_ = saved;
  }

  // ---- budget ----

  void step(std::uint64_t n = 1) {
    steps_ += n;
    if (steps_ > budget_.max_steps)
      fail(line_, "render budget exceeded (more than " + std::to_string(budget_.max_steps) + " steps)");
  }
  // Whole division: a text under 256 bytes costs nothing extra, and 600 bytes cost 2 steps. The
  // step for the node or expression itself is counted elsewhere.
  void charge_text(std::size_t bytes) { step(bytes / kBytesPerStep); }
  // The work of copying or comparing a value: its nodes and its text,
  // counted no further than the budget left.
  void charge_value(const Json& j) {
    // One more than the steps left, which is just enough to go over the limit. With a maximum of
    // 1000 and 990 used, left is 11, so counting stops near 11 and step() then fails. The min()
    // keeps the unsigned subtraction from wrapping.
    const std::uint64_t left = budget_.max_steps - std::min(steps_, budget_.max_steps) + 1;
    std::uint64_t cost = 0;
    // An explicit stack instead of recursion, so a deeply nested value does not use up the call
    // stack.
    std::vector<const Json*> todo{&j};
    while (!todo.empty() && cost < left) {
      const Json* n = todo.back();
      todo.pop_back();
      ++cost;
      if (n->is_string()) cost += n->get_ref<const std::string&>().size() / kBytesPerStep;
      else if (n->is_structured())
        for (const auto& child : *n) todo.push_back(&child);
    }
    // Callers charge before they copy or compare, so a value that is too large is refused before
    // the expensive work begins.
    step(cost);
  }
  // Looks at one buffer at a time: the page, a captured body or a text being joined or
  // concatenated.
  void check_size(const std::string& s) const {
    if (s.size() > budget_.max_output_bytes)
      fail(line_, "output too large (more than " + std::to_string(budget_.max_output_bytes) + " bytes)");
  }

  // ---- statements ----

  void emit(std::string_view text) {
    // This is the template's own text, so it is written as it stands, without escaping.
    out_->append(text);
    charge_text(text.size());
    check_size(*out_);
  }

  void emit_value(const TemplateValue& v) {
    // An undefined variable prints nothing, while a defined null goes on and is printed as None.
    if (v.is_undefined()) return;
    const std::size_t before = out_->size();
    const Json& j = v.json();
    if (j.is_string() && !v.is_safe()) {
      append_html_escaped(*out_, j.get_ref<const std::string&>());
    } else if (v.is_safe() || j.is_primitive()) {
      append_value_text(*out_, j);  // numbers, True/False and None need no escaping
    } else {
      // The text of a list or dict can contain strings from data, so the whole of it is escaped.
      append_html_escaped(*out_, v.text());
    }
    charge_text(out_->size() - before);
    check_size(*out_);
  }

  // Opens no scope of its own. A caller that wants one, such as render_block(), creates it first.
  void exec_body(const Body& body) {
    DepthGuard depth(*this);
    for (const auto& node : body) exec(*node);
  }

  void exec(const Node& n) {
    // step() and check_size() are not given a line, so they report the one recorded here.
    line_ = n.line;
    step();
    switch (n.kind) {
      case Node::Kind::text:
        // While suppress_ is set, text, outputs, blocks and includes are skipped altogether, and
        // their expressions are not evaluated. The if, for and set nodes run regardless, for the
        // sake of their variables.
        if (!suppress_) emit(static_cast<const TextNode&>(n).text);
        return;
      case Node::Kind::output:
        if (!suppress_) emit_value(eval(*static_cast<const OutputNode&>(n).expr));
        return;
      case Node::Kind::if_: {
        const auto& node = static_cast<const IfNode&>(n);
        for (const auto& [cond, body] : node.branches) {
          // The first true condition wins, and the conditions after it are not evaluated.
          if (eval(*cond).truthy()) return exec_body(body);
        }
        return exec_body(node.otherwise);
      }
      case Node::Kind::for_: return exec_for(static_cast<const ForNode&>(n));
      case Node::Kind::set: {
        const auto& node = static_cast<const SetNode&>(n);
        // A set node has either a value expression or a body. The body form renders into a buffer
        // and stores the result.
        if (node.value) return assign(node.target, eval(*node.value));
        std::string buffer;
        {
          Capture capture(*this, buffer);
          exec_body(node.body);
        }
        // Values in the body were escaped as they were written to the buffer, so the result is
        // marked as markup; otherwise printing it would escape it twice.
        return assign(node.target, TemplateValue::markup(std::move(buffer)));
      }
      case Node::Kind::block:
        if (!suppress_) render_block(static_cast<const BlockNode&>(n).name, 0, n.line);
        return;
      case Node::Kind::extends:
        // render_template() handles the extends tags among the root nodes itself, so one that
        // arrives here is nested in another tag.
        fail(n.line, "'extends' must be at the top level of a template");
      case Node::Kind::include:
        if (!suppress_) exec_include(static_cast<const IncludeNode&>(n));
        return;
    }
  }

  void exec_for(const ForNode& node) {
    // The sequence is evaluated before the loop scope exists, so in "for item in item.children"
    // the second item is still the outer variable.
    std::vector<TemplateValue> items = iterate(eval(*node.sequence), node.sequence->line);
    ScopeGuard scope(*this);
    // The condition is applied to all items before the first pass, so that loop.length and
    // loop.last count only the kept ones. With 5 items of which 3 pass, length is 3. This loop's
    // own "loop" object does not exist yet at this point.
    if (node.condition) {
      std::vector<TemplateValue> kept;
      for (auto& item : items) {
        step();
        scopes_.back().clear();
        bind(node, item);
        if (eval(*node.condition).truthy()) kept.push_back(std::move(item));
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      // The condition may have left the last rejected item bound; the else body must not see it.
      scopes_.back().clear();
      return exec_body(node.otherwise);
    }
    // One `loop` object that moves on with the iteration, as in Jinja: a
    // template that keeps it (set outer = loop) sees the current state.
    const std::size_t n = items.size();
    auto loop = std::make_shared<Json>(Json{{"index", 1},
                                            {"index0", 0},
                                            {"revindex", n},
                                            {"revindex0", n - 1},
                                            {"first", true},
                                            {"last", n == 1},
                                            {"length", n}});
    // These references stay valid because no key is added or removed later. Assigning through them
    // changes the object that loop_value shares, so no new object is needed for each pass.
    Json& index = (*loop)["index"];
    Json& index0 = (*loop)["index0"];
    Json& revindex = (*loop)["revindex"];
    Json& revindex0 = (*loop)["revindex0"];
    Json& first = (*loop)["first"];
    Json& last = (*loop)["last"];
    const TemplateValue loop_value = ValueAccess::make(loop, false);
    for (std::size_t i = 0; i < n; ++i) {
      step();
      // For n = 3 the first pass gives index 1, index0 0, revindex 3, revindex0 2 and first true.
      // The last pass gives index 3, index0 2, revindex 1, revindex0 0 and last true.
      index = i + 1;
      index0 = i;
      revindex = n - i;
      revindex0 = n - i - 1;
      first = i == 0;
      last = i + 1 == n;
      // Each pass starts with an empty scope, so a variable set in the body does not carry over to
      // the next pass.
      scopes_.back().clear();
      bind(node, items[i]);
      assign("loop", loop_value);
      exec_body(node.body);
    }
  }

  void bind(const ForNode& node, const TemplateValue& item) {
    // A single target takes the item whole, even when it is a list. Several targets need a list of
    // exactly that length: the pair ["a", 1] from items() gives "a" to the first and 1 to the
    // second.
    if (node.targets.size() == 1) return assign(node.targets[0], item);
    const Json& j = item.json();
    if (!j.is_array() || j.size() != node.targets.size())
      fail(node.line, "cannot unpack " + type_name(item) + " into " + std::to_string(node.targets.size()) +
                          " loop variables");
    for (std::size_t k = 0; k < node.targets.size(); ++k)
      assign(node.targets[k], child_of(ValueAccess::node(item), j[k]));
  }

  void exec_include(const IncludeNode& node) {
    const std::string name = template_name(*node.name, "include");
    const Template* tpl = find_template(name);
    if (!tpl) {
      // This covers only a template that was not found. One that exists but cannot be read or
      // parsed still raises its error.
      if (node.ignore_missing) return;
      fail(node.line, "template not found: '" + name + "'");
    }
    if (include_depth_ >= kMaxIncludeDepth)
      fail(node.line, "templates included too deeply (does a template include itself?)");
    ++include_depth_;
    {
      // The included template can read the variables of its includer, but what it sets at its top
      // level is dropped when it ends.
      ScopeGuard scope(*this);
      render_template(*tpl);
    }
    --include_depth_;
  }

  // ---- variables ----

  TemplateValue lookup(std::string_view name) const {
    // The innermost scope is searched first and the caller's context last, so a variable set in a
    // template hides a context entry of the same name. An unknown name gives undefined, not an
    // error.
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
      for (auto e = s->rbegin(); e != s->rend(); ++e)
        if (e->first == name) return e->second;
    if (root_->is_object()) {
      auto it = root_->find(name);
      if (it != root_->end()) return child_of(root_, *it);
    }
    return {};
  }

  // Writes only to the innermost scope: a set inside a loop or block hides an outer variable of
  // that name but does not change it. Replacing in place keeps each name once per scope.
  void assign(std::string_view name, TemplateValue value) {
    Scope& scope = scopes_.back();
    for (auto& entry : scope) {
      if (entry.first == name) {
        entry.second = std::move(value);
        return;
      }
    }
    scope.emplace_back(name, std::move(value));
  }

  std::vector<TemplateValue> iterate(const TemplateValue& v, int line) {
    std::vector<TemplateValue> items;
    // Undefined counts as an empty sequence, so a loop over a missing variable runs its else body.
    // None and numbers are errors.
    if (v.is_undefined()) return items;
    const Json& j = v.json();
    const auto& node = ValueAccess::node(v);
    // The cost is charged before any item is built: one step per list or dict entry, and one per
    // byte of a string, which yields at most one character per byte.
    if (j.is_structured()) step(j.size());
    if (j.is_string()) step(j.get_ref<const std::string&>().size());
    if (j.is_array()) {
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(child_of(node, e));
    } else if (j.is_object()) {
      items.reserve(j.size());
      // A dict is walked by its keys, so "for k in d" gives strings. The values are reached
      // through items() or values().
      for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(Json(it.key()));
    } else if (j.is_string()) {
      for (auto& c : utf8_chars(j.get_ref<const std::string&>())) items.emplace_back(Json(std::move(c)));
    } else {
      fail(line, "cannot iterate over " + type_name(v));
    }
    return items;
  }

  // ---- expressions ----

  TemplateValue eval(const Expr& e) {
    step();
    switch (e.kind) {
      case Expr::Kind::literal: return static_cast<const LiteralExpr&>(e).value;
      case Expr::Kind::list: {
        Json list = Json::array();
        for (const auto& item : static_cast<const ListExpr&>(e).items) {
          TemplateValue value = eval(*item);
          // The list stores a copy, so the copy is charged first. Otherwise a template that keeps
          // putting a value twice into a new list would double its size for a handful of steps.
          charge_value(value.json());
          list.push_back(value.json());
        }
        return TemplateValue(std::move(list));
      }
      case Expr::Kind::dict: {
        Json dict = Json::object();
        for (const auto& [k, v] : static_cast<const DictExpr&>(e).items) {
          // Keys become text, so a key of 1 is stored as "1", and a later entry with an equal key
          // replaces the earlier one.
          std::string key = eval(*k).text();
          TemplateValue value = eval(*v);
          charge_value(value.json());
          dict[key] = value.json();
        }
        return TemplateValue(std::move(dict));
      }
      case Expr::Kind::name: return lookup(static_cast<const NameExpr&>(e).name);
      case Expr::Kind::attr: {
        const auto& a = static_cast<const AttrExpr&>(e);
        TemplateValue object = eval(*a.object);
        const auto& node = ValueAccess::node(object);
        if (node && node->is_object()) {
          auto it = node->find(a.name);
          // Missing keys and objects that are not dicts give undefined, so a chain such as a.b.c
          // does not fail halfway. The child shares ownership, so it outlives the local object.
          if (it != node->end()) return child_of(node, *it);
        }
        return {};
      }
      case Expr::Kind::item: {
        const auto& i = static_cast<const ItemExpr&>(e);
        TemplateValue object = eval(*i.object);
        return item_of(object, eval(*i.key));
      }
      case Expr::Kind::call: return call_function(static_cast<const CallExpr&>(e));
      case Expr::Kind::method: return call_method(static_cast<const MethodExpr&>(e));
      case Expr::Kind::super_: return call_super(e.line);
      case Expr::Kind::filter: {
        TemplateValue result = apply_filter(static_cast<const FilterExpr&>(e));
        if (!result.is_undefined() && result.json().is_string())
          charge_text(result.json().get_ref<const std::string&>().size());
        return result;
      }
      case Expr::Kind::test: return apply_test(static_cast<const TestExpr&>(e));
      case Expr::Kind::not_: return TemplateValue(!eval(*static_cast<const UnaryExpr&>(e).operand).truthy());
      case Expr::Kind::neg:
      case Expr::Kind::pos: {
        TemplateValue v = eval(*static_cast<const UnaryExpr&>(e).operand);
        Number n;
        if (!to_number(v, n))
          fail(e.line, std::string("bad operand type for unary ") + (e.kind == Expr::Kind::neg ? "-" : "+") + ": " +
                           type_name(v));
        if (e.kind == Expr::Kind::pos) return n.is_int ? TemplateValue(n.i) : TemplateValue(n.d);
        // The smallest 64-bit integer has no positive counterpart, and negating it would overflow,
        // so that one value is negated as a double.
        if (n.is_int && n.i != std::numeric_limits<std::int64_t>::min()) return TemplateValue(-n.i);
        return TemplateValue(-n.as_double());
      }
      case Expr::Kind::binary: return eval_binary(static_cast<const BinaryExpr&>(e));
      case Expr::Kind::compare: {
        const auto& c = static_cast<const CompareExpr&>(e);
        TemplateValue left = eval(*c.first);
        // A chain such as 1 < x < 10 holds when each neighbouring pair does. The right operand
        // becomes the next left one, so x is evaluated once, and the first failed pair ends the
        // chain.
        for (const auto& [op, expr] : c.rest) {
          TemplateValue right = eval(*expr);
          if (!compare(op, left, right, expr->line)) return TemplateValue(false);
          left = std::move(right);
        }
        return TemplateValue(true);
      }
      case Expr::Kind::cond: {
        const auto& c = static_cast<const CondExpr&>(e);
        if (eval(*c.condition).truthy()) return eval(*c.then);
        // Only the chosen side is evaluated; without an else part the result is undefined, which
        // prints nothing.
        return c.otherwise ? eval(*c.otherwise) : TemplateValue();
      }
    }
    return {};
  }

  TemplateValue item_of(const TemplateValue& object, const TemplateValue& key) {
    const auto& node = ValueAccess::node(object);
    if (!node || key.is_undefined()) return {};
    const Json& k = key.json();
    if (node->is_object()) {
      // Unlike the keys of a dict literal, a look-up key is not converted to text: d[1] does not
      // find the key "1".
      if (!k.is_string()) return {};
      auto it = node->find(k.get_ref<const std::string&>());
      return it != node->end() ? child_of(node, *it) : TemplateValue();
    }
    Number n;
    // to_number() would accept a boolean as 0 or 1, so booleans are ruled out first. A float is no
    // index either, not even 1.0.
    if (k.is_boolean() || !to_number(key, n) || !n.is_int) return {};
    if (node->is_array()) {
      const auto size = static_cast<std::int64_t>(node->size());
      // A negative index counts from the end. With 3 entries, -1 becomes 2 and finds the last one,
      // while -4 becomes -1 and gives undefined.
      std::int64_t i = n.i < 0 ? n.i + size : n.i;
      if (i < 0 || i >= size) return {};
      return child_of(node, (*node)[static_cast<std::size_t>(i)]);
    }
    if (node->is_string()) {
      // The whole string is split into characters to reach one of them, so its full length is
      // charged.
      step(node->get_ref<const std::string&>().size());
      auto chars = utf8_chars(node->get_ref<const std::string&>());
      const auto size = static_cast<std::int64_t>(chars.size());
      std::int64_t i = n.i < 0 ? n.i + size : n.i;
      if (i < 0 || i >= size) return {};
      return TemplateValue(Json(std::move(chars[static_cast<std::size_t>(i)])));
    }
    return {};
  }

  std::vector<TemplateValue> eval_args(const std::vector<ExprPtr>& args) {
    std::vector<TemplateValue> values;
    values.reserve(args.size());
    for (const auto& a : args) values.push_back(eval(*a));
    return values;
  }

  TemplateValue call_function(const CallExpr& c) {
    const TemplateEngine::Function* fn = engine_.function(c.function);
    if (!fn) fail(c.line, "unknown function '" + c.function + "'");
    std::vector<TemplateValue> args = eval_args(c.args);
    // Charged after the arguments are evaluated and before the call, so a render near its limit
    // stops without calling the function.
    step(kFunctionCallSteps);
    try {
      // A TemplateError passes through unchanged because it already carries its own template and
      // line. Other exceptions are wrapped with the function's name and the line of the call.
      return (*fn)(args);
    } catch (const TemplateError&) {
      throw;
    } catch (const std::exception& ex) {
      fail(c.line, "function '" + c.function + "' failed: " + ex.what());
    }
  }

  TemplateValue call_method(const MethodExpr& m) {
    TemplateValue object = eval(*m.object);
    std::vector<TemplateValue> args = eval_args(m.args);
    // Checks the argument count. With lo 1 and hi 2 the message reads "get() takes 1 or 2
    // arguments".
    auto arity = [&](std::size_t lo, std::size_t hi) {
      if (args.size() < lo || args.size() > hi)
        fail(m.line, m.method + "() takes " +
                         (lo == hi ? std::to_string(lo) : std::to_string(lo) + " or " + std::to_string(hi)) +
                         " argument" + (hi == 1 ? "" : "s"));
    };
    if (object.is_undefined()) fail(m.line, "cannot call " + m.method + "() on an undefined value");
    const Json& j = object.json();
    const auto& node = ValueAccess::node(object);
    if (j.is_object()) {
      if (m.method == "items" || m.method == "keys" || m.method == "values") {
        arity(0, 0);
        // All three methods copy out of the dict, so they are charged for the whole of it
        // beforehand.
        charge_value(j);
        Json out = Json::array();
        for (auto it = j.begin(); it != j.end(); ++it) {
          if (m.method == "items") out.push_back(Json::array({it.key(), it.value()}));
          else if (m.method == "keys") out.push_back(it.key());
          else out.push_back(it.value());
        }
        return TemplateValue(std::move(out));
      }
      if (m.method == "get") {
        arity(1, 2);
        // A key that is not a string cannot be in the dict and is treated like a missing one. The
        // result is then the second argument, or None when there is none.
        if (args[0].json().is_string()) {
          auto it = j.find(args[0].json().get_ref<const std::string&>());
          if (it != j.end()) return child_of(node, *it);
        }
        return args.size() == 2 ? args[1] : TemplateValue(nullptr);
      }
    } else if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      if (m.method == "lower" || m.method == "upper" || m.method == "strip") {
        arity(0, 0);
        charge_text(s.size());
        std::string r = m.method == "lower"   ? to_lower(s)
                        : m.method == "upper" ? to_upper(s)
                                              : std::string(trim_space(s));
        return text_value(std::move(r), object.is_safe());
      }
      if (m.method == "startswith" || m.method == "endswith") {
        arity(1, 1);
        if (!args[0].json().is_string()) fail(m.line, m.method + "() needs a string");
        const auto& x = args[0].json().get_ref<const std::string&>();
        // For "abc".endswith("bc") the comparison starts at 3 - 2 = 1. When x is longer than s the
        // subtraction wraps, but the size test below comes first, so that offset is not used.
        const std::size_t at = m.method == "startswith" ? 0 : s.size() - x.size();
        return TemplateValue(x.size() <= s.size() && s.compare(at, x.size(), x) == 0);
      }
    }
    fail(m.line, type_name(object) + " has no method " + m.method + "()");
  }

  TemplateValue call_super(int line) {
    // The active list belongs to the frame, so a template included from inside a block cannot
    // reach that block's parent with super().
    if (frame_->active.empty()) fail(line, "super() used outside a block");
    // This is a copy, not a reference: render_block() appends to active, which may move its
    // elements.
    const auto [name, index] = frame_->active.back();
    if (index + 1 >= frame_->blocks[name].size())
      fail(line, "block '" + std::string(name) + "' has no parent block for super()");
    std::string buffer;
    {
      // super() is an expression, so its text is captured and returned. It can then be printed,
      // stored or filtered like other values.
      Capture capture(*this, buffer);
      render_block(name, index + 1, line);
    }
    return TemplateValue::markup(std::move(buffer));
  }

  TemplateValue apply_filter(const FilterExpr& f) {
    TemplateValue v = eval(*f.operand);
    std::vector<TemplateValue> args = eval_args(f.args);
    switch (f.filter) {
      case FilterId::escape: {
        // Markup is returned as it is, so applying escape twice does not turn an ampersand into a
        // doubled entity.
        if (v.is_safe()) return v;
        std::string out;
        append_html_escaped(out, v.text());
        return TemplateValue::markup(std::move(out));
      }
      case FilterId::safe: return v.is_safe() ? v : TemplateValue::markup(v.text());
      case FilterId::default_: {
        // By default only undefined is replaced. With a true second argument every false value is:
        // 0|default(5) stays 0, but 0|default(5, true) gives 5.
        const bool also_falsy = args.size() > 1 && args[1].truthy();
        if (v.is_undefined() || (also_falsy && !v.truthy())) return args.empty() ? TemplateValue(Json("")) : args[0];
        return v;
      }
      case FilterId::length: {
        if (v.is_undefined()) return TemplateValue(0);
        const Json& j = v.json();
        if (j.is_string()) {
          charge_text(j.get_ref<const std::string&>().size());
          // Counts UTF-8 characters, not bytes, in line with the indexing in item_of().
          return TemplateValue(utf8_length(j.get_ref<const std::string&>()));
        }
        if (j.is_array() || j.is_object()) return TemplateValue(j.size());
        fail(f.line, type_name(v) + " has no length");
      }
      case FilterId::lower: return text_value(to_lower(v.text()), v.is_safe());
      case FilterId::upper: return text_value(to_upper(v.text()), v.is_safe());
      case FilterId::trim: return text_value(std::string(trim_space(v.text())), v.is_safe());
      case FilterId::string: return text_value(v.text(), v.is_safe());
      case FilterId::join: {
        const TemplateValue sep = args.empty() ? TemplateValue(Json("")) : args[0];
        const std::string sep_text = sep.text();
        std::string out;
        bool first = true;
        for (const auto& item : iterate(v, f.line)) {
          if (!first) out += sep_text;
          first = false;
          // A safe separator makes the result safe: the items are escaped.
          if (sep.is_safe() && !item.is_safe()) append_html_escaped(out, item.text());
          else out += item.text();
          // Checked after each item, so a long join stops soon after it passes the limit instead
          // of building the full text first.
          check_size(out);
        }
        // With a plain separator nothing is escaped here. The result stays plain text and is
        // escaped as a whole when it is printed.
        return text_value(std::move(out), sep.is_safe());
      }
      case FilterId::tojson:
        charge_value(v.json());
        // The JSON text is marked as markup because escaping its quotes on output would break it
        // for scripts. An undefined value is written as null.
        return TemplateValue::markup(html_safe_json(v.json()));
    }
    return v;
  }

  TemplateValue apply_test(const TestExpr& t) {
    TemplateValue v = eval(*t.operand);
    const Json& j = v.json();
    bool r = false;
    switch (t.test) {
      case TestId::defined: r = !v.is_undefined(); break;
      case TestId::undefined: r = v.is_undefined(); break;
      // Undefined also reads as null through json(), so it has to be excluded explicitly.
      case TestId::none: r = !v.is_undefined() && j.is_null(); break;
      case TestId::string: r = !v.is_undefined() && j.is_string(); break;
      case TestId::number: r = !v.is_undefined() && (j.is_number() || j.is_boolean()); break;
      case TestId::mapping: r = !v.is_undefined() && j.is_object(); break;
      case TestId::sequence: r = !v.is_undefined() && (j.is_string() || j.is_array() || j.is_object()); break;
    }
    // A negated test ("is not") flips the result: r true and negated true give false.
    return TemplateValue(r != t.negated);
  }

  // Text concatenation; when either side is safe the other is escaped and
  // the result is safe.
  TemplateValue concat(const TemplateValue& a, const TemplateValue& b) {
    std::string out;
    if (a.is_safe() || b.is_safe()) {
      // With the markup <b> on the left and the plain text a&b on the right, the result is
      // <b>a&amp;b. Each side is treated separately, so the markup is not escaped again.
      for (const TemplateValue* v : {&a, &b}) {
        if (v->is_safe()) out += v->text();
        else append_html_escaped(out, v->text());
      }
    } else {
      out = a.text() + b.text();
    }
    charge_text(out.size());
    check_size(out);
    return text_value(std::move(out), a.is_safe() || b.is_safe());
  }

  TemplateValue eval_binary(const BinaryExpr& b) {
    if (b.op == BinaryOp::and_) {
      TemplateValue left = eval(*b.left);
      // "and" and "or" return one of their operands, not a boolean, and evaluate the right side
      // only when needed: "" or "x" gives "x".
      return left.truthy() ? eval(*b.right) : left;
    }
    if (b.op == BinaryOp::or_) {
      TemplateValue left = eval(*b.left);
      return left.truthy() ? left : eval(*b.right);
    }
    TemplateValue l = eval(*b.left), r = eval(*b.right);
    if (b.op == BinaryOp::concat) return concat(l, r);
    const Json& lj = l.json();
    const Json& rj = r.json();
    if (b.op == BinaryOp::add && !l.is_undefined() && !r.is_undefined()) {
      // Adding strings goes through concat() to follow the same escaping rules. A string plus a
      // number is not converted; it ends in the type error below.
      if (lj.is_string() && rj.is_string()) return concat(l, r);
      if (lj.is_array() && rj.is_array()) {
        charge_value(lj);
        charge_value(rj);
        Json out = lj;
        out.insert(out.end(), rj.begin(), rj.end());
        return TemplateValue(std::move(out));
      }
    }
    // Indexed by the value of the operator, so the order must match that of the BinaryOp
    // enumerators. The logical and concat operators have returned by now.
    static constexpr const char* symbols[] = {"+", "-", "*", "/", "//", "%"};
    Number x, y;
    if (!to_number(l, x) || !to_number(r, y))
      fail(b.line, std::string("unsupported operand types for ") + symbols[static_cast<int>(b.op)] + ": " +
                       type_name(l) + " and " + type_name(r));
    const bool ints = x.is_int && y.is_int;
    std::int64_t iv = 0;
    switch (b.op) {
      case BinaryOp::add:
        // The builtin reports overflow instead of wrapping. The sum is then computed as a double:
        // larger, but less exact. Subtraction and multiplication do the same.
        if (ints && !__builtin_add_overflow(x.i, y.i, &iv)) return TemplateValue(iv);
        return TemplateValue(x.as_double() + y.as_double());
      case BinaryOp::sub:
        if (ints && !__builtin_sub_overflow(x.i, y.i, &iv)) return TemplateValue(iv);
        return TemplateValue(x.as_double() - y.as_double());
      case BinaryOp::mul:
        if (ints && !__builtin_mul_overflow(x.i, y.i, &iv)) return TemplateValue(iv);
        return TemplateValue(x.as_double() * y.as_double());
      case BinaryOp::div:
        if (y.as_double() == 0) fail(b.line, "division by zero");
        // Plain division gives a float even for two integers, so 4 / 2 is 2.0.
        return TemplateValue(x.as_double() / y.as_double());
      case BinaryOp::floordiv:
      case BinaryOp::mod: {
        if (y.as_double() == 0) fail(b.line, "division by zero");
        const bool floordiv = b.op == BinaryOp::floordiv;
        // Dividing the smallest integer by -1 overflows in C++, so this one pair takes the
        // floating-point path below.
        if (ints && !(x.i == std::numeric_limits<std::int64_t>::min() && y.i == -1)) {
          std::int64_t q = x.i / y.i, m = x.i % y.i;
          // C++ rounds towards zero: -7 / 2 gives q = -3 and m = -1. The signs of m and the
          // divisor differ, so q becomes -4 and m becomes 1, and -4 * 2 + 1 is -7 again.
          if (m != 0 && ((m < 0) != (y.i < 0))) {  // Python rounds towards minus infinity
            --q;
            m += y.i;
          }
          return TemplateValue(floordiv ? q : m);
        }
        const double a = x.as_double(), d = y.as_double();
        if (floordiv) return TemplateValue(std::floor(a / d));
        double m = std::fmod(a, d);
        // fmod takes the sign of the left operand. For -7.5 % 2 it returns -1.5, and adding the
        // divisor gives 0.5.
        if (m != 0 && ((m < 0) != (d < 0))) m += d;
        return TemplateValue(m);
      }
      default: return {};
    }
  }

  bool contains(const TemplateValue& container, const TemplateValue& item, int line) {
    if (container.is_undefined()) return false;
    const Json& c = container.json();
    // The search may have to visit the whole container, so its full size is charged even when a
    // match comes early.
    charge_value(c);
    if (c.is_string()) {
      if (item.is_undefined() || !item.json().is_string())
        fail(line, "'in <string>' needs a string on the left, not " + type_name(item));
      return c.get_ref<const std::string&>().find(item.json().get_ref<const std::string&>()) != std::string::npos;
    }
    if (c.is_array()) {
      const auto& node = ValueAccess::node(container);
      for (const auto& e : c)
        if (values_equal(child_of(node, e), item)) return true;
      return false;
    }
    // For a dict, "in" tests the keys. A left side that is not a string is simply not found,
    // whereas in a string it is an error.
    if (c.is_object())
      return !item.is_undefined() && item.json().is_string() &&
             c.contains(item.json().get_ref<const std::string&>());
    fail(line, "'in' needs a list, dict or string, not " + type_name(container));
  }

  bool compare(CompareOp op, const TemplateValue& a, const TemplateValue& b, int line) {
    // Only two lists or dicts can need a deep comparison. Charging the left one is enough to bound
    // the work that both share.
    if (a.json().is_structured() && b.json().is_structured()) charge_value(a.json());
    switch (op) {
      case CompareOp::eq: return values_equal(a, b);
      case CompareOp::ne: return !values_equal(a, b);
      // The container is the right operand, hence the swapped arguments.
      case CompareOp::in: return contains(b, a, line);
      case CompareOp::not_in: return !contains(b, a, line);
      default: break;
    }
    auto ordered = [op](auto x, auto y) {
      switch (op) {
        case CompareOp::lt: return x < y;
        case CompareOp::le: return x <= y;
        case CompareOp::gt: return x > y;
        default: return x >= y;
      }
    };
    Number x, y;
    if (to_number(a, x) && to_number(b, y)) {
      // Two integers are compared exactly. If either side is a double, both are compared as
      // doubles.
      if (x.is_int && y.is_int) return ordered(x.i, y.i);
      return ordered(x.as_double(), y.as_double());
    }
    if (!a.is_undefined() && !b.is_undefined() && a.json().is_string() && b.json().is_string())
      return ordered(a.json().get_ref<const std::string&>(), b.json().get_ref<const std::string&>());
    // Indexed by the value of the operator, so it must keep the order of the CompareOp
    // enumerators. The "in" operators have returned above.
    static constexpr const char* symbols[] = {"==", "!=", "<", "<=", ">", ">="};
    fail(line, std::string("cannot compare ") + type_name(a) + " and " + type_name(b) + " with '" +
                   symbols[static_cast<int>(op)] + "'");
  }

  const TemplateEngine& engine_;
  std::shared_ptr<const Json> root_;  // the caller's context, not owned
  const RenderBudget budget_;
  std::uint64_t steps_ = 0;
  std::string* out_ = nullptr;
  std::vector<Scope> scopes_;
  std::unordered_map<std::string, std::shared_ptr<const Template>> loaded_;  // one version per render
  Frame* frame_ = nullptr;
  // The template whose nodes are running now, which differs from the one first rendered inside
  // parents, includes and overridden blocks.
  const Template* current_ = nullptr;
  int line_ = 0;
  int depth_ = 0;
  int include_depth_ = 0;
  bool suppress_ = false;  // a child template after its extends tag prints nothing
};

}  // namespace detail

// ---- engine ----

struct TemplateEngine::Cache {
  // An entry is valid only while path, time and size all match the file on disk. The template is
  // shared, so replacing an entry does not take it away from a render that is using it.
  struct Entry {
    fs::path file;
    std::int64_t mtime_ns = 0;  // to the nanosecond where the system keeps it (Windows: 100 ns)
    std::uint64_t size = 0;
    std::shared_ptr<const detail::Template> tpl;
  };
  // Guards entries. Loading is a const operation that still changes the cache, so each access
  // takes this lock.
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

namespace {

// A name is a relative path inside the folders: no "..", no absolute path,
// no drive, no backslash.
bool acceptable_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (char c : name)
    if (c == '\\' || c == ':' || c == '\0') return false;
  // Refuses two dots in a row anywhere, so a harmless name such as "a..b" is turned down as well.
  if (name.find("..") != std::string::npos) return false;
  const fs::path p = platform::path_from_utf8(name);
  // The path library has the last word on what counts as a root on this platform, after the
  // character tests above.
  return !p.is_absolute() && !p.has_root_name() && !p.has_root_directory();
}

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Tests bad() and not the state of buffer: copying an empty file sets the fail flag on buffer,
  // yet an empty template is valid. On failure out is left unchanged.
  if (in.bad()) return false;
  out = std::move(buffer).str();
  return true;
}

}  // namespace

TemplateEngine::TemplateEngine(std::vector<fs::path> search_folders)
    : folders_(std::move(search_folders)), cache_(std::make_unique<Cache>()) {}

// Defined here because destroying the unique_ptr needs the complete Cache type, which only this
// file has.
TemplateEngine::~TemplateEngine() = default;

// A second function of the same name replaces the first. The map has no lock, so functions must be
// registered before other threads start to render.
void TemplateEngine::add_function(std::string name, Function fn) { functions_[std::move(name)] = std::move(fn); }

const TemplateEngine::Function* TemplateEngine::function(const std::string& name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}

std::shared_ptr<const detail::Template> TemplateEngine::load(const std::string& name) const {
  if (!acceptable_name(name)) return nullptr;
  // The folders are tried in order, and the first one with a regular file of that name wins, so
  // earlier folders override later ones. Nothing found gives a null pointer; a file that cannot be
  // read or parsed throws.
  for (const auto& folder : folders_) {
    const fs::path file = folder / platform::path_from_utf8(name);
    std::error_code ec;
    const platform::FileInfo info = platform::path_info(file, ec);
    if (ec || !info.regular) continue;
    {
      std::lock_guard lock(cache_->mutex);
      auto it = cache_->entries.find(name);
      // The path is compared too: if a file of this name appears in an earlier folder, the entry
      // for the later one no longer matches and is replaced.
      if (it != cache_->entries.end() && it->second.file == file && it->second.mtime_ns == info.modified_ns &&
          it->second.size == info.size)
        return it->second.tpl;
    }
    std::string source;
    if (!read_file(file, source)) throw TemplateError(name, 0, "cannot read " + platform::path_to_utf8(file));
    // Parsing runs without the lock so that other threads are not held up. Two threads may then
    // parse the same file; each gets a usable template, and the last one stored stays in the
    // cache.
    std::shared_ptr<const detail::Template> tpl = detail::parse_template(name, source);
    std::lock_guard lock(cache_->mutex);
    // The time and size were taken before the file was read. If it changed in between, the entry
    // carries the old stamp, and the next load sees the difference and parses again.
    cache_->entries[name] = Cache::Entry{file, info.modified_ns, info.size, tpl};
    return tpl;
  }
  std::lock_guard lock(cache_->mutex);
  // The name is in none of the folders now, so an entry left from an earlier load is dropped.
  cache_->entries.erase(name);
  return nullptr;
}

// Renders under way are not disturbed, since they hold shared pointers to the templates they use.
void TemplateEngine::clear_cache() {
  std::lock_guard lock(cache_->mutex);
  cache_->entries.clear();
}

std::string TemplateEngine::render(const std::string& name, const Json& context, const RenderBudget& budget) const {
  auto tpl = load(name);
  if (!tpl) throw TemplateError(name, 0, "template not found");
  // Each call has its own Renderer, so steps, scopes and loaded templates are not shared between
  // renders.
  return detail::Renderer(*this, context, budget).run(std::move(tpl), true);
}

std::string TemplateEngine::render_source(const std::string& name, std::string_view source, const Json& context,
                                          const RenderBudget& budget) const {
  // The source is parsed on each call and does not enter the cache. The name serves error
  // messages; an include of that same name is looked up in the folders.
  std::shared_ptr<const detail::Template> tpl = detail::parse_template(name, source);
  return detail::Renderer(*this, context, budget).run(std::move(tpl), false);
}

}  // namespace ombrix::web
