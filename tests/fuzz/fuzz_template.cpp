// Fuzz target of the template engine: the input is parsed and rendered as a
// template that may extend and include a few fixed templates on disk (one of
// them includes itself). A TemplateError is the expected answer to bad
// input; anything else escaping, a crash or a hang is a fault. Every seed
// must render.
#include "fuzz_target.hpp"

#include "web/template_engine.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

namespace fs = std::filesystem;
using ombrix::web::TemplateEngine;
using ombrix::web::TemplateError;
using ombrix::web::TemplateValue;

namespace {

// Renders untrusted template text against a small fixed world: template files in a temporary
// folder, two functions and a JSON context, all owned by Fixture. The free render() keeps one
// Fixture for the process, skips inputs that are too long or loop too much, and turns a
// TemplateError into false. The fuzz entry point ignores that result, while the corpus's
// seed_problem turns it into a message for the driver. Fixture is not changed after construction,
// so one input cannot affect the next.
class Fixture {
 public:
  Fixture() : folder_(fs::temp_directory_path() / ("ombrix-fuzz-template-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(folder_);
    // The files form a chain: base.html defines the blocks head and body, and middle.html
    // overrides body while pulling in the parent's text with super(). An input that extends
    // middle.html therefore goes through two levels of inheritance.
    write("base.html",
          "<html><head>{% block head %}<title>{{ title|default('none') }}</title>{% endblock %}</head>"
          "<body>{% block body %}base {{ name }}{% endblock %}</body></html>\n");
    write("middle.html", "{% extends 'base.html' %}{% block body %}mid {{ super() }}{% endblock %}");
    write("inc.html", "{% for i in items %}[{{ i }}{{ loop.index }}]{% endfor %}");
    // This include has no end of its own, so the engine has to stop the recursion with a
    // TemplateError.
    write("self.html", "{% include 'self.html' %}");
    // The folder "missing" is never created, so the engine also has to cope with a search path
    // that does not exist.
    engine_ = std::make_unique<TemplateEngine>(std::vector<fs::path>{folder_ / "missing", folder_});
    // An input may call this with no arguments, hence the check before args[0]: static_url('a')
    // gives /static/a and static_url() gives /static/.
    engine_->add_function("static_url", [](const std::vector<TemplateValue>& args) {
      return TemplateValue("/static/" + (args.empty() ? std::string() : args[0].text()));
    });
    engine_->add_function("icon", [](const std::vector<TemplateValue>&) { return TemplateValue::markup("<i></i>"); });
    // One value of each kind the expressions may meet, some with characters that HTML escaping
    // changes. nlohmann reads a braced list as an object only when each element is a pair starting
    // with a string, so d is an object while {1, 2} under deep is an array, and d.n.deep[-1] is 2.
    context_ = {
        {"name", "<b>Ann</b> & 'co'"},
        {"n", 3},
        {"x", 2.5},
        {"t", true},
        {"z", nullptr},
        {"empty", ""},
        {"items", {"a", "<b>", 3}},
        {"d", {{"k", "v"}, {"n", {{"deep", {1, 2}}}}}},
        {"s", {{"client_title", "Fête"}, {"join_label", "x"}}},
    };
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  bool render(std::string_view source, std::string* error) const {
    try {
      engine_->render_source("fuzz.html", source, context_);
      return true;
    } catch (const TemplateError& e) {
      if (error) *error = e.what();
      return false;
    }
  }

 private:
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  fs::path folder_;
  std::unique_ptr<TemplateEngine> engine_;
  nlohmann::json context_;
};

// Loops multiply the work of what they contain; inputs with many of them
// would only measure patience.
bool too_many_loops(std::string_view s) {
  // Counts the letters "for" wherever they stand, so a complete loop counts twice, once for its
  // endfor. Three complete loops make 6 and pass; a fourth is over the limit. The second seed is
  // exactly at 6, so another loop there would make it skipped instead of rendered.
  int loops = 0;
  for (std::size_t at = s.find("for"); at != std::string_view::npos; at = s.find("for", at + 3))
    if (++loops > 6) return true;
  return false;
}

constexpr std::size_t kMaxInput = 4096;

// Renders the input as a template. False when it ends in a TemplateError
// (its text goes to `error`); any other exception propagates.
bool render(std::string_view source, std::string* error) {
  // Built on the first call and kept, so the files are written once and not for each input.
  static const Fixture fixture;
  // A skipped input counts as rendered. The length is checked here too, since the corpus's
  // max_size is applied by the standalone driver's mutator.
  if (source.size() > kMaxInput || too_many_loops(source)) return true;
  return fixture.render(source, error);
}

// Each seed covers one area: output and filters, loops, inheritance, expressions, whitespace
// control with raw and set, then includes and tests. They may use only names, functions and files
// that Fixture provides, unless the template allows for absence, as with gone.html and its ignore
// missing.
const std::vector<std::string> kSeeds = {
    "<p>{{ name }} {{ name|safe }} {{ name|e }} {{ d|tojson }} {{ missing|default('x') }} {{ empty|default('y', true) }}"
    " {{ items|length }} {{ items|join(', ') }} {{ '  t  '|trim|upper|lower }} {{ icon() }}</p>",

    "{% for x in items %}{{ loop.index }}{{ x }}{% if loop.first %}F{% elif loop.last %}L{% else %}-{% endif %}"
    "{% else %}none{% endfor %}{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}"
    "{% for x in [1, 2, 3, 4] if x % 2 == 0 %}{{ loop.length }}{% endfor %}",

    "{% extends \"middle.html\" %}{% set title = 'T' ~ n %}{% block head %}{{ super() }}<meta>{% endblock %}"
    "{% block body %}{% include \"inc.html\" %}{{ super() }}{% endblock body %}",

    "{{ 1 + 2 * 3 - 4 / 2 }} {{ 7 // 2 }} {{ -7 % 3 }} {{ 'a' ~ n ~ none }} {{ n > 2 and not t or z is none }}"
    " {{ 'k' in d and 3 not in items }} {{ x if t else 'no' }} {{ [1, 'a', [none]] }} {{ {'a': 1} }}"
    " {{ d.n.deep[-1] }} {{ d['k'].upper() }} {{ s.get('client_title', 'x') }} {{ 1 < n <= 3 }}",

    "<ul>\n  {%- for x in [1, 2, 3] -%}\n  <li>{{- x -}}</li>\n  {%- endfor %}\n</ul>{# note {{ x }} #}"
    "{% raw %}{{ not parsed }}{% endraw %}\r\n{% set html %}<b>{{ name }}</b>{% endset %}{{ html }}",

    "<link href=\"{{ static_url('css/main.css') }}\">{% include 'inc.html' ignore missing %}"
    "{% include 'gone.html' ignore missing %}{% if name is defined and name|length > 2 %}ok{% endif %}"
    "{% if s.join_label is not defined %}{% elif 'x' in s.join_label %}{{ s.join_label|upper }}{% endif %}",
};

// Many keywords carry spaces on both sides so that they stay separate words when inserted inside a
// tag. The lone \xff and \xc3 bytes are not valid UTF-8 by themselves.
const std::vector<std::string> kTokens = {
    "{{", "}}", "{%", "%}", "{#", "#}", "{%-", "-%}", "{{-", "-}}", " if x ", " endif ", " elif t ", " else ",
    " for x in items ", " for k, v in d.items() ", " endfor ", " block body ", " block head ", " endblock ",
    " extends 'base.html' ", " extends 'middle.html' ", " include 'inc.html' ", " include 'self.html' ",
    " set x = ", " set y ", " endset ", " raw ", " endraw ", "super()", "loop.index", "loop.last", "|e", "|safe",
    "|default('x', true)", "|length", "|join(',')", "|tojson", "|trim", "|upper", "|lower", " is defined ",
    " is not none ", " not in ", " in ", " and ", " or ", " not ", " ~ ", " + ", " // ", " % ", " == ", " < ",
    " if t else ", "d.items()", "d.get('k')", "[0]", "[-1]", "['k']", ".n.deep", "static_url('a')", "icon()",
    "(", ")", "[", "]", "{", "}", ",", ":", "'", "\"", "\\", "\\u00e9", "\\x41", "é", "\xff", "\xc3", "\n", "\r",
    "9223372036854775807", "1e308", "0.5", "-", "none", "True",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  render(std::string_view(reinterpret_cast<const char*>(data), size), nullptr);
  return 0;
}

const FuzzCorpus& fuzz_corpus() {
  static const FuzzCorpus corpus{
      .name = "template",
      .seeds = kSeeds,
      .tokens = kTokens,
      .special = "{}%#-+|.()[]'\"~<>=!,: \n\\",
      .max_size = kMaxInput,
      .iterations = 30000,
      .seed_problem = [](const std::string& s) {
        std::string error;
        // The prefix keeps the answer non-empty for a refusal, even if the exception's own text
        // were empty.
        return render(s, &error) ? std::string() : "template error: " + error;
      },
  };
  return corpus;
}
