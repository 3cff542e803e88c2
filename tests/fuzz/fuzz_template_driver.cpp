// Standalone driver of the template fuzz target, for compilers without
// libFuzzer: it checks that every seed renders, then feeds mutations of the
// seeds (bit flips, template tokens, deleted, copied and spliced ranges)
// drawn from a fixed-seed generator, so every run tries the same inputs.
//
//   ombrix_fuzz_template [iterations] [generator seed]
//   ombrix_fuzz_template --write-seeds DIR    (a starting corpus for libFuzzer)
#include "fuzz_template.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Runs the template target from the command line without a fuzzing engine. main() either writes
// kSeeds out as files, or passes each seed to fuzz_render_template(), stopping with status 1 at
// the first refusal, and then does the same with the strings Mutator builds from those seeds,
// counting how many render. Mutator's single generator feeds every random choice, so adding,
// removing or reordering a draw changes all later inputs for the same generator seed. Only
// template errors come back as false; another exception is not caught here and ends the run.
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

// Mutations insert these whole, which reaches syntax that single-byte changes would rarely form.
// The spaces around keywords keep them apart from their neighbours.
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

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    // A copy, so the edits never reach kSeeds and each input starts from an intact seed.
    std::string s = pick(kSeeds);
    const int steps = 1 + static_cast<int>(below(8));
    for (int i = 0; i < steps; ++i) mutate(s);
    // Cut once after all the steps, so the text may be longer in between. The cut can fall inside
    // a tag or a UTF-8 sequence, which is acceptable input here.
    if (s.size() > kFuzzMaxInput) s.resize(kFuzzMaxInput);
    return s;
  }

 private:
  // Gives 0 to n - 1. Zero is handled apart because n - 1 would wrap to the largest size_t.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // v must not be empty, or index 0 would be out of range.
  const std::string& pick(const std::vector<std::string>& v) { return v[below(v.size())]; }
  // Includes the end of the string, so text can be appended, and an empty string gives 0.
  std::size_t position(const std::string& s) { return below(s.size() + 1); }

  void mutate(std::string& s) {
    // Draws 0 to 6. Two of the seven values lead to a token, and default takes only 6.
    switch (below(7)) {
      case 0:  // flip a bit
        // An empty string has no byte to change; earlier deletions can leave one. Flipping bit 1
        // of '{' (0x7b), for example, gives 'y' (0x79).
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // one byte, often a character that matters to the lexer
        if (!s.empty()) {
          static constexpr std::string_view special = "{}%#-+|.()[]'\"~<>=!,: \n\\";
          s[below(s.size())] = below(2) ? special[below(special.size())] : static_cast<char>(below(256));
        }
        break;
      case 2:
      case 3:  // a template token
        s.insert(position(s), pick(kTokens));
        break;
      case 4: {  // delete a range
        std::size_t at = position(s);
        // Removes 0 to 32 bytes, never past the end: with 10 bytes and at = 7 the length is 0 to
        // 3. At the end itself below(1) gives 0 and nothing is removed.
        s.erase(at, below(std::min<std::size_t>(s.size() - at, 32) + 1));
        break;
      }
      case 5: {  // copy a range of itself elsewhere
        std::size_t at = position(s);
        // Up to 63 bytes, copied out before the insertion shifts the text. substr() shortens a
        // length that passes the end, and at is at most size(), so it does not throw.
        std::string piece = s.substr(at, below(64));
        s.insert(position(s), piece);
        break;
      }
      default: {  // splice in a range of another seed
        // The pick is independent of the seed s began as, so it may be the same one. Up to 95
        // bytes are taken.
        const std::string& other = pick(kSeeds);
        std::size_t at = position(other);
        s.insert(position(s), other.substr(at, below(96)));
      }
    }
  }

  std::mt19937 rng_;
};

// The pointer is valid only while s lives unchanged, so callers keep the string in a variable
// during the call.
const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

int write_seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // Files are named seed0.html, seed1.html and so on. Binary mode keeps line endings as they are,
  // which matters for the seed containing \r\n.
  for (std::size_t i = 0; i < kSeeds.size(); ++i)
    std::ofstream(dir / ("seed" + std::to_string(i) + ".html"), std::ios::binary) << kSeeds[i];
  std::cout << "wrote " << kSeeds.size() << " seeds to " << dir.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") return write_seeds(argv[2]);
  // An argument of 0 checks the seeds alone, and so does one that strtol() cannot read as a
  // number, since it then returns 0.
  const long iterations = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
  const auto seed = static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20240611u);

  // Seeds are checked before any mutation, since a seed that is refused early would leave its
  // mutations exploring little beyond that error.
  for (const auto& s : kSeeds) {
    std::string error;
    if (!fuzz_render_template(bytes(s), s.size(), &error)) {
      std::cerr << "seed does not render: " << error << "\n" << s << "\n";
      return 1;
    }
  }

  Mutator mutator(seed);
  long rendered = 0;
  for (long i = 0; i < iterations; ++i) {
    const std::string input = mutator.next();
    // No error text is requested, because a refusal is a normal outcome for a mutated input and is
    // only counted.
    if (fuzz_render_template(bytes(input), input.size(), nullptr)) ++rendered;
  }
  std::cout << iterations << " inputs, " << rendered << " rendered, " << iterations - rendered
            << " refused with a template error\n";
  return 0;
}
