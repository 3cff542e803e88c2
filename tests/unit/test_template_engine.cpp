#include "web/template_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

using namespace ombrix::web;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One row rendered from memory. The plain pointers are fine because the rows use string literals,
// which live as long as the program.
struct Case {
  const char* source;
  json context;
  const char* expected;
};

// One row that needs real files. The map must hold a "page.html": it is the template that gets
// rendered, and the failure messages fetch it with at(), which throws std::out_of_range when the
// key is absent.
struct FilesCase {
  std::map<std::string, std::string> files;  // in the built-in folder
  json context;
  std::string expected;
};

// Two template folders in a temporary directory: the installed interface's
// override folder (not created until a test writes to it) and the built-in one.
class TemplateTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test gets its own root, an empty built-in folder and an engine
  // with nothing loaded yet.
  void SetUp() override {
    // The random number keeps test processes that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("ombrix-templates-" + std::to_string(std::random_device{}()));
    fs::create_directories(builtin());
    // The order of the folders is the order of lookup: a name found in the override folder hides
    // the same name in the built-in one.
    engine_ = std::make_unique<TemplateEngine>(std::vector<fs::path>{overrides(), builtin()});
    // Returns plain text, so its result is escaped when printed: 'a b&c.css' comes out as
    // /static/a b&amp;c.css. Without an argument it gives just "/static/".
    engine_->add_function("static_url", [](const std::vector<TemplateValue>& args) {
      return TemplateValue("/static/" + (args.empty() ? std::string() : args[0].text()));
    });
    // Returns markup, the counterpart of static_url: the tag reaches the output unescaped.
    engine_->add_function("icon", [](const std::vector<TemplateValue>&) {
      return TemplateValue::markup("<i class=\"icon\"></i>");
    });
    engine_->add_function("fails", [](const std::vector<TemplateValue>&) -> TemplateValue {
      throw std::runtime_error("disk on fire");
    });
  }
  // Also removes the numbered case and error folders, since they are created below the same root.
  void TearDown() override { fs::remove_all(root_); }

  fs::path overrides() const { return root_ / "system" / "ui" / "templates"; }
  fs::path builtin() const { return root_ / "app" / "templates"; }

  // Replaces the file if it exists. Creating the parent folders lets names such as "sub/ok.html"
  // work and brings the override folder into being on its first write. Binary mode keeps line
  // endings as given, and the temporary stream closes at the end of the statement, so the text is
  // on disk before the next render.
  static void write(const fs::path& folder, const std::string& name, const std::string& text) {
    fs::create_directories((folder / name).parent_path());
    std::ofstream(folder / name, std::ios::binary) << text;
  }

  // Renders text that is not on disk, under the name "page.html", with the fixture's engine, so
  // static_url and icon can be called.
  std::string source(const char* text, const json& context = json::object()) const {
    return engine_->render_source("page.html", text, context);
  }

  // Catching the error per row lets the remaining rows still run. An exception of another type is
  // not caught here and ends the whole test.
  void expect_table(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      try {
        EXPECT_EQ(source(c.source, c.context), c.expected) << c.source;
      } catch (const TemplateError& e) {
        ADD_FAILURE() << c.source << " threw " << e.what();
      }
    }
  }

  // Each case in folders of its own, so no case sees another's files.
  void expect_files_table(const std::vector<FilesCase>& cases) {
    int n = 0;
    for (const auto& c : cases) {
      const fs::path folder = root_ / ("case" + std::to_string(++n));
      for (const auto& [name, text] : c.files) write(folder, name, text);
      // This engine sees one folder and has no functions registered, so rows here cannot call
      // static_url or icon.
      TemplateEngine engine({folder});
      try {
        EXPECT_EQ(engine.render("page.html", c.context), c.expected) << c.files.at("page.html");
      } catch (const TemplateError& e) {
        ADD_FAILURE() << c.files.at("page.html") << " threw " << e.what();
      }
    }
  }

  fs::path root_;
  std::unique_ptr<TemplateEngine> engine_;
};

// Shared context with one value of each kind the rows need. The names "missing" and "nope" are
// left out on purpose: rows use them as undefined values, so adding them here would change what
// those rows test. A braced list becomes an object when its elements are pairs starting with a
// string, hence "d" is an object and "l" an array.
const json kPeople = {
    {"name", "Ann"},
    {"zero", 0},
    {"z", nullptr},
    {"empty", ""},
    {"l", {"x", "y"}},
    {"d", {{"k", "v"}}},
    {"nested", {{"a", {{"b", {1, 2, 3}}}}}},
};

// Safety travels with the value. Escaping marks its result as safe, so e|e escapes once and safe|e
// changes nothing. Joining with ~ escapes just the plain side: v|safe ~ '<' keeps the link and
// turns '<' into &lt;. With join the separator follows the same rule, so '<br>' is escaped unless
// marked safe. A set block captures output that was already escaped, and printing it does not
// escape it again.
TEST_F(TemplateTest, EscapesEveryValueUnlessItIsSafe) {
  const json ctx = {{"v", "<a href=\"x\">'&'</a>"},
                    {"items", {"a<", "b"}},
                    {"d", {{"b", "</script>&'"}, {"a", {1, 2.5, true, nullptr}}}}};
  expect_table({
      {"{{ v }}", ctx, "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"{{ v|safe }}", ctx, "<a href=\"x\">'&'</a>"},
      {"{{ v|e|e }}", ctx, "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"{{ v|safe|e }}", ctx, "<a href=\"x\">'&'</a>"},
      {"{{ v|safe|upper }}", ctx, "<A HREF=\"X\">'&'</A>"},
      {"{{ d|tojson }}", ctx, R"({"a": [1, 2.5, true, null], "b": "\u003c/script\u003e\u0026\u0027"})"},
      {"{{ 'é\n\"'|tojson }} {{ missing|tojson }}", ctx, R"("\u00e9\n\"" null)"},
      {"{{ v|safe ~ '<' }} {{ '<' ~ v|safe }}", ctx, "<a href=\"x\">'&'</a>&lt; &lt;<a href=\"x\">'&'</a>"},
      {"{{ '<' ~ '>' }}", ctx, "&lt;&gt;"},
      {"{{ items|join('<br>') }} {{ items|join('<br>'|safe) }}", ctx, "a&lt;&lt;br&gt;b a&lt;<br>b"},
      {"{{ icon() }}{{ static_url('a b&c.css') }}", ctx, "<i class=\"icon\"></i>/static/a b&amp;c.css"},
      {"{% set html %}<b>{{ v }}</b>{% endset %}{{ html }}", ctx,
       "<b>&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;</b>"},
  });
}

// Division gives a float even when it is exact, so 10 / 5 prints 2.0. None prints as a word but an
// undefined value prints nothing. Strings inside a list or dict are shown in quotes, which are
// then escaped like other output; a string holding an apostrophe switches to double quotes, so
// it's appears between two &#34;.
TEST_F(TemplateTest, PrintsValuesAsPythonDoes) {
  const json ctx = {{"n", 1}, {"x", 2.5}, {"t", true}, {"f", false}, {"z", nullptr}, {"big", 1e16}};
  expect_table({
      {"{{ n }} {{ x }} {{ t }} {{ f }} {{ z }} [{{ missing }}]", ctx, "1 2.5 True False None []"},
      {"{{ 1.0 }} {{ big }} {{ 0.1 + 0.2 }} {{ -n }} {{ 10 / 5 }}", ctx, "1.0 1e+16 0.30000000000000004 -1 2.0"},
      {"{{ [1, 'a', none, true] }}", ctx, "[1, &#39;a&#39;, None, True]"},
      {"{{ {'k': \"it's\", 'n': [2.5]} }}", ctx, "{&#39;k&#39;: &#34;it&#39;s&#34;, &#39;n&#39;: [2.5]}"},
  });
}

// The string "0" and a list holding 0 are true, because for strings and containers emptiness
// decides, not content.
TEST_F(TemplateTest, TruthinessFollowsPython) {
  const std::vector<std::pair<json, bool>> values = {
      {"", false},  {"0", true},           {0, false},  {0.0, false},    {-1, true},  {json::array(), false},
      {json::array({0}), true}, {json::object(), false}, {{{"k", 0}}, true}, {nullptr, false}, {false, false},
      {true, true}, {"x", true},
  };
  for (const auto& [value, truth] : values) {
    EXPECT_EQ(source("{% if v %}T{% else %}F{% endif %}", {{"v", value}}), truth ? "T" : "F") << value.dump();
  }
  EXPECT_EQ(source("{% if v %}T{% elif not v %}N{% else %}F{% endif %}"), "N");  // undefined is false
}

// No nope function is registered, so calling it would throw; the rows with "zero and nope()" pass
// just because the right side is skipped. Integer division rounds down and the remainder takes the
// divisor's sign: -7 // 2 is -4, and -7 % 3 is 2 since -7 = 3 * -3 + 2. Chained comparisons need
// each link to hold, so 3 > 2 > 2 fails on 2 > 2. Filters bind tighter than ~, so 'a' ~ 'b'|upper
// gives aB.
TEST_F(TemplateTest, EvaluatesComparisonsLogicAndOperators) {
  expect_table({
      {"{{ 1 == 1.0 }} {{ true == 1 }} {{ 'a' != 'b' }} {{ 2 < 10 }} {{ 'b' > 'abc' }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }}",
       kPeople, "True True True True True True False"},
      {"{{ 2 <= 2 }} {{ 2 >= 3 }} {{ missing == missing }} {{ missing == none }} {{ l == ['x', 'y'] }}", kPeople,
       "True False True False True"},
      // and/or give one of their operands and do not evaluate the other
      {"{{ zero and nope() }}|{{ name or nope() }}|{{ zero or 'fallback' }}|{{ not zero }}|{{ not name }}", kPeople,
       "0|Ann|fallback|True|False"},
      {"{{ 'a' in 'cat' }} {{ 'y' in l }} {{ 'k' in d }} {{ 'v' in d }} {{ 3 not in [1, 2] }} {{ 'x' in missing }}",
       kPeople, "True True True False True False"},
      {"{{ not zero and name }} {{ zero or z or 'last' }} {{ not 1 == 2 }}", kPeople, "Ann last True"},
      {"{{ 'a' ~ 1 ~ 2.5 ~ none ~ true ~ missing }}", kPeople, "a12.5NoneTrue"},
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 2 - 5 }} "
       "{{ 'a' + 'b' }}",
       kPeople, "7 9 3 -4 2 3.5 -3 ab"},
      {"{{ [1] + [2] }} {{ 2.5 * 2 }} {{ 7.5 // 2 }} {{ -7.5 % 2 }}", kPeople, "[1, 2] 5.0 3.0 0.5"},
      {"{{ 'on' if name else 'off' }}|{{ 'on' if zero else 'off' }}|{{ 'x' if zero }}|", kPeople, "on|off||"},
      {"{{ name is defined }} {{ nope is defined }} {{ nope is not defined }} {{ z is none }} {{ nope is none }}",
       kPeople, "True False True True False"},
      {"{{ d is mapping }} {{ l is sequence }} {{ name is string }} {{ zero is number }} {{ not nope is defined }}",
       kPeople, "True True True True True"},
      {"{{ 'a' ~ 'b'|upper }} {{ l|length > 1 }} {{ -2|string ~ 'x' }}", kPeople, "aB True -2x"},
  });
}

// An index past the end is undefined and prints nothing, while -1 counts from the end. In
// contrast, d.get() on an absent key gives None, which does print, unless a second argument
// supplies the fallback.
TEST_F(TemplateTest, ReadsAttributesIndexesAndMethods) {
  expect_table({
      {"{{ d.k }} {{ d['k'] }} {{ l[0] }} {{ l[-1] }} {{ l.1 }} [{{ l[5] }}] {{ name[0] }} {{ nested.a.b[2] }}",
       kPeople, "v v x y y [] A 3"},
      // anything below an undefined value is undefined too
      {"[{{ missing.x.y }}{{ missing['k'][0] }}{{ d.k.deeper }}{{ z.x }}{{ l.name }}]", kPeople, "[]"},
      {"{{ d.get('k') }} {{ d.get('zz') }} {{ d.get('zz', 'dflt') }} {{ d.keys() }} {{ d.values()|join }}", kPeople,
       "v None dflt [&#39;k&#39;] v"},
      {"{{ 'Hello'.lower() }} {{ 'Hello'.upper() }} {{ 'Hello'.startswith('He') }} {{ 'Hello'.endswith('x') }} "
       "[{{ '  x '.strip() }}]",
       kPeople, "hello HELLO True False [x]"},
  });
}

// default replaces undefined values but leaves None and "" alone; passing true as second argument
// extends it to false values, so zero|d('d', true) gives d. Lengths count characters, not bytes:
// 'héllo' is 5 though it takes 6 bytes in UTF-8. Case changes go beyond ASCII and may lengthen the
// text, as 'ß' becomes SS. Joining a dict joins its keys.
TEST_F(TemplateTest, AppliesFilters) {
  expect_table({
      {"{{ nope|default('d') }}|{{ z|default('d') }}|{{ empty|default('d') }}|{{ empty|default('d', true) }}|"
       "{{ zero|d('d', true) }}|{{ nope|default }}|{{ name|default('d') }}",
       kPeople, "d|None||d|d||Ann"},
      {"{{ 'héllo'|length }} {{ l|length }} {{ d|length }} {{ nope|length }} {{ l|count }} {{ ''|length }}", kPeople,
       "5 2 1 0 2 0"},
      {"{{ l|join(', ') }}|{{ [1, 2.5, true]|join }}|{{ d|join(',') }}|{{ []|join('-') }}|{{ nope|join(',') }}",
       kPeople, "x, y|12.5True|k||"},
      {"[{{ '  a b \n\t'|trim }}] [{{ ' '|trim }}] {{ 'Élan vital'|upper }} {{ 'ÇA VA ŒUVRE Ÿ'|lower }} "
       "{{ 'ß'|upper }}",
       kPeople, "[a b] [] ÉLAN VITAL ça va œuvre ÿ SS"},
      {"{{ 'Привет Ωμέγα'|upper }} {{ name|lower|upper }} {{ 5|string ~ 1 }} {{ true|upper }}", kPeople,
       "ПРИВЕТ ΩΜΈΓΑ ANN 51 TRUE"},
  });
}

TEST_F(TemplateTest, LoopsExposeLoopVariablesAndElse) {
  const json ctx = {{"l", {"x", "y", "z"}}, {"none_here", json::array()}, {"d", {{"b", 2}, {"a", 1}}}};
  expect_table({
      {"{% for x in l %}{{ loop.index }}/{{ loop.index0 }}/{{ loop.length }}{% if loop.first %}F{% endif %}"
       "{% if loop.last %}L{% endif %}:{{ x }} {% endfor %}",
       ctx, "1/0/3F:x 2/1/3:y 3/2/3L:z "},
      {"{% for x in l %}{{ loop.revindex }}{{ loop.revindex0 }} {% endfor %}", ctx, "32 21 10 "},
      {"{% for x in none_here %}{{ x }}{% else %}empty{% endfor %}", ctx, "empty"},
      {"{% for x in missing %}{{ x }}{% else %}empty{% endfor %}", ctx, "empty"},
      {"{% for x in l %}{{ x }}{% else %}empty{% endfor %}", ctx, "xyz"},
      {"{% for x in [1, 2, 3, 4] if x % 2 == 0 %}{{ x }}{{ loop.length }} {% endfor %}", ctx, "22 42 "},
      {"{% for x in [1, 3] if x % 2 == 0 %}{{ x }}{% else %}none even{% endfor %}", ctx, "none even"},
      {"{% for a in [1, 2] %}{% for b in ['x', 'y'] %}{{ loop.index }}{{ b }}{% endfor %}{{ loop.index }}{{ a }};"
       "{% endfor %}",
       ctx, "1x2y11;1x2y22;"},
      {"{% for a in l %}{% set outer = loop %}{% for b in [1, 2] %}{{ outer.index }}{{ loop.index }} {% endfor %}"
       "{% endfor %}",
       ctx, "11 12 21 22 31 32 "},
      {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %} {% for k in d %}{{ k }}{% endfor %}", ctx,
       "a=1;b=2; ab"},
      {"{% for c in 'hé' %}[{{ c }}]{% endfor %}", ctx, "[h][é]"},
      {"{{ loop }}{% for x in l %}{% endfor %}{{ x }}|", ctx, "|"},
  });
}

// The row giving "231" shows the loop scope: the first pass prints 1 + 1 = 2, the second starts
// from the outer 1 again and prints 1 + 2 = 3, and after the loop n is still 1. An if has no scope
// of its own, so its set stays visible.
TEST_F(TemplateTest, SetAssignsInTheEnclosingScope) {
  expect_table({
      {"{% set x = 'a' ~ 'b' %}{{ x }}", kPeople, "ab"},
      {"{% set name = 'Bob' %}{{ name }}", kPeople, "Bob"},  // shadows the context
      {"{% if true %}{% set x = 1 %}{% endif %}{{ x }}", kPeople, "1"},
      // a loop has a scope of its own, fresh at every iteration
      {"{% set n = 1 %}{% for x in [1, 2] %}{% set n = n + x %}{{ n }}{% endfor %}{{ n }}", kPeople, "231"},
      {"{% set parts %}{% for x in l %}<{{ x }}>{% endfor %}{% endset %}{{ parts }}|{{ parts|length }}", kPeople,
       "<x><y>|6"},
  });
}

// The minus signs strip whitespace in the template text around a tag, not inside the printed
// value, so ' b ' keeps its spaces. A closing marker inside a quoted string does not end the tag.
// The {} contexts are default-made json values, which are null rather than empty objects, so these
// rows also cover rendering with a null context.
TEST_F(TemplateTest, WhitespaceControlAndLineEndings) {
  expect_table({
      {"a  {{- ' b ' -}}  c", {}, "a b c"},
      {"<ul>\n  {%- for x in [1, 2] %}\n  <li>{{ x }}</li>\n  {%- endfor %}\n</ul>", {},
       "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
      {"{% if true -%}\n  x\n{%- endif %}", {}, "x"},
      {"a {#- note -#} b|a {# note #} b", {}, "ab|a  b"},
      {"{# {{ x }} {% if %} #}ok", {}, "ok"},
      {"a {%+ if true %}b{% endif %}", {}, "a b"},
      {"one line\n", {}, "one line"},  // one trailing newline is dropped
      {"two lines\n\n", {}, "two lines\n"},
      {"a\r\nb\r\n", {}, "a\nb"},
      {"{% raw %}{{ x }}{% if %}{% endraw %}|{% raw -%}  kept {{ }}  {%- endraw %}|", {},
       "{{ x }}{% if %}|kept {{ }}|"},
      {"{{ {'a': {'b': 1}} }}", {}, "{&#39;a&#39;: {&#39;b&#39;: 1}}"},
      {"{{ '%}' ~ '}}' }}", {}, "%}}}"},
  });
}

// super() climbs one level at a time: the page's title calls the middle one, which calls the base,
// giving "Base / Middle / Page". The nope() after extends would throw if it were evaluated. In the
// loop row the override prints i and super() prints it again, hence <11><22>. In the last row the
// child replaces just the inner block, so the text around it stays.
TEST_F(TemplateTest, InheritsThreeLevelsWithSuper) {
  expect_files_table({
      {{{"base.html",
         "<html><title>{% block title %}Base{% endblock %}</title>"
         "{% block body %}[base body]{% endblock %}<footer>{{ footer }}</footer></html>\n"},
        {"middle.html",
         "{% extends \"base.html\" %}{% block title %}{{ super() }} / Middle{% endblock %}"
         "{% block body %}<main>{% block content %}middle content{% endblock %}</main>{% endblock %}"},
        // text and output after extends are never rendered nor evaluated; sets are
        {"page.html",
         "{% extends \"middle.html\" %}\n{% set footer = 'foot & note' %}\nignored {{ nope() }}\n"
         "{% block title %}{{ super() }} / Page{% endblock %}\n"
         "{% block content %}<p>{{ who }}</p>{{ super() }}{% endblock content %}\n"}},
       {{"who", "<me>"}},
       "<html><title>Base / Middle / Page</title><main><p>&lt;me&gt;</p>middle content</main>"
       "<footer>foot &amp; note</footer></html>"},
      // a block only the grandparent has, overridden by the grandchild
      {{{"base.html", "[{% block a %}A{% endblock %}|{% block b %}B{% endblock %}]"},
        {"middle.html", "{% extends 'base.html' %}{% block b %}b+{{ super() }}{% endblock %}"},
        {"page.html", "{% extends 'middle.html' %}{% block a %}a+{{ super() }}{% endblock %}"}},
       {},
       "[a+A|b+B]"},
      // the parent's name may be computed; a scoped block in a loop sees the loop
      {{{"layout.html", "{% for i in [1, 2] %}{% block item scoped %}{{ i }}{% endblock %}{% endfor %}"},
        {"page.html", "{% extends layout %}{% block item %}<{{ i }}{{ super() }}>{% endblock %}"}},
       {{"layout", "layout.html"}},
       "<11><22>"},
      {{{"base.html", "{% block a %}{% block b %}inner{% endblock %}outer{% endblock %}"},
        {"page.html", "{% extends 'base.html' %}{% block b %}INNER{% endblock %}"}},
       {},
       "INNERouter"},
  });
}

// An included template reads the loop variable, set variables and context of its includer, but
// what it sets stays inside: y prints nothing afterwards. An included template may itself extend
// another, with its blocks resolved on their own.
TEST_F(TemplateTest, IncludesSeeTheCurrentVariables) {
  expect_files_table({
      {{{"page.html", "{% set x = 'X' %}{% for i in [1, 2] %}{% include 'item.html' %}{% endfor %}{{ y }}|"},
        {"item.html", "{% set y = 'leak' %}[{{ x }}{{ i }}{{ who }}]"}},
       {{"who", "!"}},
       "[X1!][X2!]|"},
      {{{"page.html", "a{% include 'gone.html' ignore missing %}b{% include name %}"},
        {"part.html", "{% extends 'frame.html' %}{% block c %}part{% endblock %}"},
        {"frame.html", "({% block c %}{% endblock %})"}},
       {{"name", "part.html"}},
       "ab(part)"},
  });
}

TEST_F(TemplateTest, OverrideFolderWinsAndFallsBackToBuiltIn) {
  write(builtin(), "page.html", "{% extends 'base.html' %}{% block main %}{% include 'header.html' %}|"
                                "{% include 'footer.html' %}{% endblock %}");
  write(builtin(), "base.html", "built-in base: {% block main %}{% endblock %}");
  write(builtin(), "header.html", "built-in header {{ who }}");
  write(builtin(), "footer.html", "built-in footer");
  const json ctx = {{"who", "Ann"}};
  // the override folder does not exist yet
  EXPECT_EQ(engine_->render("page.html", ctx), "built-in base: built-in header Ann|built-in footer");

  // same size and time as the built-in header: only the folder tells them apart
  write(overrides(), "header.html", "override header {{ who }}");
  // This works because "built-in" and "override" have the same number of letters, so the two
  // header files are equally long. Keep the lengths equal when changing either text, or the case
  // no longer tests what it is meant to.
  fs::last_write_time(overrides() / "header.html", fs::last_write_time(builtin() / "header.html"));
  write(overrides(), "base.html", "override base: {% block main %}{% endblock %}");
  // Names are resolved one by one: the page and footer still come from the built-in folder, while
  // the base and header they are combined with come from the override folder.
  EXPECT_EQ(engine_->render("page.html", ctx), "override base: override header Ann|built-in footer");

  // Taking the override away must bring the built-in file back at the next render, with the same
  // engine.
  fs::remove(overrides() / "header.html");
  EXPECT_EQ(engine_->render("page.html", ctx), "override base: built-in header Ann|built-in footer");

  write(overrides(), "page.html", "override page");
  EXPECT_EQ(engine_->render("page.html", ctx), "override page");
}

// Each rewrite also changes the file's length, so the change can be noticed even when two quick
// writes get the same file time.
TEST_F(TemplateTest, RereadsAChangedFile) {
  write(builtin(), "page.html", "first {{ n }}");
  write(builtin(), "part.html", "part one");
  EXPECT_EQ(engine_->render("page.html", {{"n", 1}}), "first 1");
  EXPECT_EQ(engine_->render("page.html", {{"n", 2}}), "first 2");  // from the cache, with a new context
  write(builtin(), "page.html", "second version {{ n }} {% include 'part.html' %}");
  EXPECT_EQ(engine_->render("page.html", {{"n", 3}}), "second version 3 part one");
  // The page itself is unchanged here; the new text must appear although just the included file
  // was rewritten.
  write(builtin(), "part.html", "part number two");
  EXPECT_EQ(engine_->render("page.html", {{"n", 4}}), "second version 4 part number two");
  // A file that fails to parse must throw rather than show the previous good version, and must not
  // keep failing once it is corrected.
  write(builtin(), "page.html", "broken {% if %}");
  EXPECT_THROW(engine_->render("page.html", {}), TemplateError);
  write(builtin(), "page.html", "fixed");
  EXPECT_EQ(engine_->render("page.html", {}), "fixed");
}

// The secret file really exists one level above the built-in folder, and "sub" exists too, so
// "../secret.html" and "sub/../../secret.html" would both reach it if the paths were simply
// joined.
TEST_F(TemplateTest, NamesNeverLeaveTheFolders) {
  write(root_ / "app", "secret.html", "secret");
  write(builtin(), "sub/ok.html", "ok");
  write(builtin(), "page.html", "{% include name %}");
  EXPECT_EQ(engine_->render("sub/ok.html", {}), "ok");
  // An absolute name matters because joining it to a folder with fs::path drops the folder.
  // "sub\\ok.html" is refused although sub/ok.html exists, so backslashes do not work as
  // separators on any platform. The empty name and "sub/" stand for folders, not files.
  const std::vector<std::string> names = {"../secret.html", "sub/../../secret.html",
                                         (root_ / "app" / "secret.html").string(), "sub\\ok.html",
                                         "..\\secret.html", "", "sub/", "C:secret.html"};
  for (const auto& name : names) {
    try {
      engine_->render(name, {});
      ADD_FAILURE() << name << " was rendered";
    } catch (const TemplateError& e) {
      EXPECT_EQ(e.message, "template not found") << name;
    }
    // The same names must also fail when they arrive through an include, where the name is
    // computed from the context. There the message quotes the name, because the error's own
    // location is the including page.
    try {
      engine_->render("page.html", {{"name", name}});
      ADD_FAILURE() << name << " was included";
    } catch (const TemplateError& e) {
      EXPECT_EQ(e.message, "template not found: '" + name + "'") << name;
    }
  }
}

// What a failing render must report. Lines count from 1, and 0 means that no line applies because
// the template itself was not found. An empty template_name means the name is not checked.
struct ErrorCase {
  std::map<std::string, std::string> files;
  std::string render;
  std::string template_name;
  int line;
  std::string message;
};

TEST_F(TemplateTest, ErrorsNameTheTemplateAndLine) {
  // None of the 150 tags is closed, but the depth limit must be reported before the parser gets to
  // complain about a missing endif.
  const std::string deep_tags = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "{% if true %}";
    return s;
  }();
  // The brackets balance, so depth is the one thing that can make this expression fail.
  const std::string deep_parens = "{{ " + std::string(500, '(') + "1" + std::string(500, ')') + " }}";
  // Has no brackets, yet 5000 chained attributes must hit the same depth limit as nested brackets
  // do.
  const std::string long_chain = [] {
    std::string s = "{{ a";
    for (int i = 0; i < 5000; ++i) s += ".b";
    return s + " }}";
  }();
  const std::vector<ErrorCase> cases = {
      {{{"page.html", "line1\n{% if x %}\nyes\n"}}, "page.html", "page.html", 2, "unclosed 'if' (missing 'endif')"},
      {{{"page.html", "{% block a %}\n{% for x in y %}\n{% endblock %}"}}, "page.html", "page.html", 3,
       "unexpected 'endblock' (expected 'endfor')"},
      {{{"page.html", "a\nb {{ x|shout }}"}}, "page.html", "page.html", 2, "unknown filter 'shout'"},
      {{{"page.html", "{% macro m() %}{% endmacro %}"}}, "page.html", "page.html", 1, "unknown tag 'macro'"},
      {{}, "nope.html", "nope.html", 0, "template not found"},
      {{{"page.html", "\n{% extends 'gone.html' %}"}}, "page.html", "page.html", 2, "template not found: 'gone.html'"},
      {{{"page.html", "x\n\n{% include 'gone.html' %}"}}, "page.html", "page.html", 3,
       "template not found: 'gone.html'"},
      // a syntax error in a parent is reported in the parent
      {{{"page.html", "{% extends 'bad.html' %}"}, {"bad.html", "ok\n{{ 1 + }}"}}, "page.html", "bad.html", 2,
       "unexpected '}}', expected an expression"},
      // a failure inside a block is reported where the block is written
      {{{"page.html", "{% extends 'base.html' %}\n{% block b %}\n{{ nope() }}{% endblock %}"},
        {"base.html", "{% block b %}{% endblock %}"}},
       "page.html", "page.html", 3, "unknown function 'nope'"},
      {{{"page.html", "{{ fails() }}"}}, "page.html", "page.html", 1, "function 'fails' failed: disk on fire"},
      {{{"page.html", "{% block a %}{% endblock b %}"}}, "page.html", "page.html", 1,
       "'endblock b' does not close block 'a'"},
      {{{"page.html", "{% block a %}{% endblock %}\n{% block a %}{% endblock %}"}}, "page.html", "page.html", 2,
       "block 'a' defined twice"},
      {{{"page.html", "a\n{# note"}}, "page.html", "page.html", 2, "unclosed comment (missing '#}')"},
      {{{"page.html", "{{ 'abc }}"}}, "page.html", "page.html", 1, "unterminated string"},
      {{{"page.html", "{{ x }\n}"}}, "page.html", "page.html", 1, "unclosed '{{' (missing '}}')"},
      {{{"page.html", "{{ }}"}}, "page.html", "page.html", 1, "expected an expression in '{{ }}'"},
      {{{"page.html", "{{ a b }}"}}, "page.html", "page.html", 1, "unexpected 'b', expected '}}'"},
      {{{"page.html", "{{ f(x=1) }}"}}, "page.html", "page.html", 1, "keyword arguments are not supported"},
      {{{"page.html", "\n{{ super() }}"}}, "page.html", "page.html", 2, "super() used outside a block"},
      {{{"page.html", "{% block a %}{{ super() }}{% endblock %}"}}, "page.html", "page.html", 1,
       "block 'a' has no parent block for super()"},
      {{{"page.html", "{% if x %}{% extends 'a.html' %}{% endif %}"}}, "page.html", "page.html", 1,
       "'extends' must be at the top level of a template"},
      {{{"page.html", "{{ 1 < 'a' }}"}}, "page.html", "page.html", 1, "cannot compare int and string with '<'"},
      {{{"page.html", "{{ 1 // 0 }}"}}, "page.html", "page.html", 1, "division by zero"},
      {{{"page.html", "{% for x in 5 %}{% endfor %}"}}, "page.html", "page.html", 1, "cannot iterate over int"},
      {{{"page.html", "{% for a, b in [1] %}{% endfor %}"}}, "page.html", "page.html", 1,
       "cannot unpack int into 2 loop variables"},
      {{{"page.html", "{{ nope.items() }}"}}, "page.html", "page.html", 1, "cannot call items() on an undefined value"},
      {{{"page.html", "{{ 5|length }}"}}, "page.html", "page.html", 1, "int has no length"},
      // cycles and runaway nesting end in errors, not in a crashed server
      {{{"page.html", "{% include 'page.html' %}"}}, "page.html", "page.html", 1,
       "templates included too deeply (does a template include itself?)"},
      {{{"page.html", "{% extends 'other.html' %}"}, {"other.html", "{% extends 'page.html' %}"}}, "page.html",
       "other.html", 1, "templates extend too deeply (does a template extend itself?)"},
      // blocks that render each other through super(); either template of the cycle may be named
      {{{"page.html", "{% extends 'base.html' %}{% block b %}{% block a %}{{ super() }}{% endblock %}{% endblock %}"},
        {"base.html", "{% block a %}{% block b %}{% endblock %}{% endblock %}"}},
       "page.html", "", 1, "templates nested too deeply"},
      {{{"page.html", deep_tags}}, "page.html", "page.html", 1, "tags nested too deeply"},
      {{{"page.html", deep_parens}}, "page.html", "page.html", 1, "expression nested too deeply"},
      {{{"page.html", long_chain}}, "page.html", "page.html", 1, "expression nested too deeply"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = root_ / ("errors" + std::to_string(++n));
    // Needed for the row without files, where write() is not called and the folder would otherwise
    // not exist.
    fs::create_directories(folder);
    for (const auto& [name, text] : c.files) write(folder, name, text);
    TemplateEngine engine({folder});
    // A plain std::runtime_error must reach the caller as a TemplateError with the function's name
    // and the place of the call. If it came through unchanged, the catch below would miss it and
    // the remaining rows would not run.
    engine.add_function("fails", [](const std::vector<TemplateValue>&) -> TemplateValue {
      throw std::runtime_error("disk on fire");
    });
    // Cut to 80 characters because the generated sources run to thousands. A row whose template
    // does not exist has no text to show, so its name is used.
    const std::string label = c.files.count(c.render) ? c.files.at(c.render).substr(0, 80) : c.render;
    try {
      engine.render(c.render, {});
      ADD_FAILURE() << label << " rendered";
    } catch (const TemplateError& e) {
      if (!c.template_name.empty()) {
        EXPECT_EQ(e.template_name, c.template_name) << label;
      }
      EXPECT_EQ(e.line, c.line) << label;
      EXPECT_EQ(e.message, c.message) << label;
    }
  }
}

// Hostile templates stop once they have spent their budget, whatever work
// they spend it on; a sane page stays far below it.
TEST_F(TemplateTest, RendersStopWithinTheirBudget) {
  const std::string t(3000, 'x');
  const std::string big(1 << 16, 'y');
  auto times = [](int n, const std::string& text) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const RenderBudget budget{20'000, 64 * 1024};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{% set t = '" + t + "' %}{% for a in t %}{% for b in t %}{% endfor %}{% endfor %}", "steps"},
      {"{% set t = '" + t + "' %}{% for a in t %}{% for b in t if false %}{% endfor %}{% endfor %}", "steps"},
      // values that double, kept in variables and never printed
      {"{% set l = [1] %}" + times(40, "{% set l = [l, l] %}"), "steps"},
      {"{% set l = [1] %}" + times(40, "{% set l = l + l %}"), "steps"},
      {"{% set s = 'ab' %}" + times(40, "{% set s = s ~ s %}"), "output too large"},
      // work on a long text, again and again
      {times(50, "{{ b[-1] }}"), "steps"},
      {times(100, "{{ 'z' in b }}"), "steps"},
      {times(100, "{{ b|length }}"), "steps"},
      {"{% set t = '" + t + "' %}{% for a in t %}{{ static_url('css/main.css') }}{% endfor %}", "steps"},
      {"{{ b }}{{ b }}", "output too large"},
  };
  for (const auto& [text, what] : cases) {
    try {
      engine_->render_source("page.html", text, {{"b", big}}, budget);
      ADD_FAILURE() << text.substr(text.size() - 80) << " rendered";
    } catch (const TemplateError& e) {
      EXPECT_NE(e.message.find(what), std::string::npos) << text.substr(text.size() - 80) << ": " << e.message;
    }
  }
  EXPECT_EQ(engine_->render_source("page.html", "{% for x in l %}{{ loop.index }}{{ x|upper }}{% endfor %}",
                                   {{"l", {"a", "b"}}}, budget),
            "1A2B");
}

// The budget is counted as the render goes: a function called in a loop
// runs no more often than the budget pays for.
TEST_F(TemplateTest, OverBudgetStopsAtOnce) {
  int calls = 0;
  TemplateEngine engine({builtin()});
  engine.add_function("tick", [&calls](const std::vector<TemplateValue>&) {
    ++calls;
    return TemplateValue();
  });
  const std::string t(1000, 'x');
  EXPECT_THROW(engine.render_source("page.html",
                                    "{% set t = '" + t + "' %}{% for a in t %}{% for b in t %}{{ tick() }}"
                                    "{% endfor %}{% endfor %}",
                                    {}, RenderBudget{10'000, 1 << 20}),
               TemplateError);
  EXPECT_GT(calls, 0);
  EXPECT_LT(calls, 10'000 / 64);
}

// what() joins the name, line and message. For an error without a line the number is left out,
// rather than printed as 0.
TEST_F(TemplateTest, ErrorTextCarriesTheLocation) {
  write(builtin(), "page.html", "\n\n{{ x|nope }}");
  try {
    engine_->render("page.html", {});
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_STREQ(e.what(), "page.html:3: unknown filter 'nope'");
  }
  try {
    engine_->render("absent.html", {});
    FAIL();
  } catch (const TemplateError& e) {
    EXPECT_STREQ(e.what(), "absent.html: template not found");
  }
}

}  // namespace
