// The template engine behind the server-rendered pages.
//
// Page templates (the built-in ones and those of installed web-interface
// packages) are written in the Jinja2 template language. No Jinja-style
// engine for C++ is available to this project, so this is a small one of our
// own. It implements the subset of Jinja2 that the pages use, with Jinja2's
// semantics:
//
//   {{ expr }}             output, HTML-escaped unless the value is safe
//   {% if %} {% elif %} {% else %} {% endif %}
//   {% for x in seq [if cond] %} ... {% else %} ... {% endfor %}
//                          also `for k, v in d.items()`; loop.index, index0,
//                          revindex, revindex0, first, last, length
//   {% set x = expr %}     and the capturing form {% set x %}...{% endset %}
//   {% extends "base.html" %} {% block name %}...{% endblock [name] %}
//                          with {{ super() }}, any number of levels deep
//   {% include "x.html" [ignore missing] %}   sees the current variables
//   {% raw %}...{% endraw %}   {# comment #}
//   whitespace control     {%- -%} {{- -}} {#- -#}
//
// Expressions: string, integer and decimal literals, true/false/none (also
// True/False/None), lists [a, b] and dicts {'k': v}; a.b, a['k'], a[0] (also
// negative indexes); filters `x|name` and `x|name(args)`: e (escape), safe,
// default/d (value[, boolean]), length/count, lower, upper, trim, string,
// join(sep) and tojson (HTML-safe JSON like Jinja's htmlsafe_json_dumps);
// tests `x is [not] defined/undefined/none/string/number/mapping/sequence`;
// == != < <= > >= (chained as in Python), in, not in, and, or, not,
// + - * / // %, ~ (text concatenation), `a if cond else b`, parentheses;
// calls of registered functions (static_url('css/main.css')), super(), and
// the methods items(), keys(), values(), get(key[, default]) of dicts and
// lower(), upper(), strip(), startswith(), endswith() of strings.
//
// Values follow Python's rules: truthiness (empty text, 0, empty list or
// dict, none, false and undefined are false), printing (1, 2.5, True, None,
// ['a', 1]). An undefined name, attribute or index is not an error: it prints
// as empty text, is false, and any attribute of it is undefined too. Text
// case mapping covers ASCII and the Latin, Greek and Cyrillic letters; other
// characters are kept as they are. One trailing newline of a template file
// is dropped and line endings read as "\n", as Jinja does by default.
//
// Not implemented: macros, call blocks, imports, the `with` and `filter`
// tags, keyword arguments, slices, tuples, loop.cycle, recursive loops,
// string formatting with % and filters other than those above. Using them
// is a TemplateError, never silently ignored.
//
// Every render works within a budget of steps and of output (RenderBudget),
// counted as it goes: a template that loops too long or builds too much text
// stops with a TemplateError instead of holding the thread that renders it.
//
// Templates are looked up by name in a list of folders, first match wins
// (the installed interface's folder before the built-in one); names are
// relative paths that never leave the folders. Parsed templates are cached
// and re-read when their file changes or another folder starts (or stops)
// providing the name. Rendering works on the parsed tree.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrix::web {

namespace detail {
class Renderer;
struct Template;
struct ValueAccess;
}  // namespace detail

// A value inside a template: undefined, or a JSON value that may be marked
// safe (its text is HTML already and is printed without escaping).
class TemplateValue {
 public:
  TemplateValue() = default;          // undefined
  TemplateValue(nlohmann::json value);  // NOLINT(google-explicit-constructor)
  // Text that is printed as it is (already HTML).
  static TemplateValue markup(std::string html);

  bool is_undefined() const { return !node_; }
  bool is_safe() const { return safe_; }
  // The JSON value; null for undefined.
  const nlohmann::json& json() const;
  // The text `{{ value }}` prints, before escaping: "" for undefined, "None",
  // "True", "2.5", "['a', 1]".
  std::string text() const;
  bool truthy() const;

 private:
  friend struct detail::ValueAccess;
  std::shared_ptr<const nlohmann::json> node_;  // may point into a larger document
  bool safe_ = false;
};

// what() is "name:line: message", or "name: message" when no line applies
// (the template asked for is not found at all).
struct TemplateError : std::runtime_error {
  TemplateError(std::string template_name, int line, const std::string& message);
  std::string template_name;
  int line;
  std::string message;
};

// What one render may cost. A step is one statement run, one expression
// evaluated, one item of a sequence walked or copied, 256 bytes of text built
// (printed or kept in a variable), or a 64th of a call of a registered
// function (static_url looks at a file). Pages render on the server's event
// loop for every guest who opens the site, and an installed package's
// templates come from outside: a step costs about 100 ns, so the budget holds
// the worst page to some 25 ms and 4 MiB, while each built-in page takes
// under 5,000 steps and 40 KiB, fifty times below, and a sane package page
// about as much.
struct RenderBudget {
  std::uint64_t max_steps;
  std::size_t max_output_bytes;
};
inline constexpr std::uint64_t kPageRenderSteps = 250'000;
inline constexpr std::size_t kPageOutputBytes = std::size_t{4} << 20;
inline constexpr RenderBudget kPageBudget{kPageRenderSteps, kPageOutputBytes};

class TemplateEngine {
 public:
  using Function = std::function<TemplateValue(const std::vector<TemplateValue>& args)>;

  // Folders in search order. A folder that does not exist (yet) is skipped
  // at each look-up.
  explicit TemplateEngine(std::vector<std::filesystem::path> search_folders);
  ~TemplateEngine();
  TemplateEngine(const TemplateEngine&) = delete;
  TemplateEngine& operator=(const TemplateEngine&) = delete;

  // Register functions before the first render. An exception thrown by a
  // function fails the render with a TemplateError.
  void add_function(std::string name, Function fn);

  // Renders the named template; `context` is an object of variables. Throws
  // TemplateError for a missing template, a syntax error, a failure while
  // rendering or a render over its budget. Safe to call from several threads.
  std::string render(const std::string& name, const nlohmann::json& context,
                     const RenderBudget& budget = kPageBudget) const;

  // Forgets every parsed template, so that the next renders read the files
  // again (the installed interface was just replaced).
  void clear_cache();

  // Renders template text that is not a file (it may extend and include
  // files); `name` is used in error messages. Not cached.
  std::string render_source(const std::string& name, std::string_view source, const nlohmann::json& context,
                            const RenderBudget& budget = kPageBudget) const;

 private:
  friend class detail::Renderer;
  struct Cache;

  // Nullptr when no folder provides the name or the name is refused.
  std::shared_ptr<const detail::Template> load(const std::string& name) const;
  const Function* function(const std::string& name) const;

  std::vector<std::filesystem::path> folders_;
  std::unordered_map<std::string, Function> functions_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace ombrix::web
