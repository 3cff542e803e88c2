// Fuzz target of the template engine: the input is parsed and rendered as a
// template that may extend and include a few fixed templates on disk (one of
// them includes itself). A TemplateError is the expected answer to bad
// input; anything else escaping, a crash or a hang is a fault.
#include "fuzz_template.hpp"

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

class Fixture {
 public:
  Fixture() : folder_(fs::temp_directory_path() / ("ombrix-fuzz-template-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(folder_);
    write("base.html",
          "<html><head>{% block head %}<title>{{ title|default('none') }}</title>{% endblock %}</head>"
          "<body>{% block body %}base {{ name }}{% endblock %}</body></html>\n");
    write("middle.html", "{% extends 'base.html' %}{% block body %}mid {{ super() }}{% endblock %}");
    write("inc.html", "{% for i in items %}[{{ i }}{{ loop.index }}]{% endfor %}");
    write("self.html", "{% include 'self.html' %}");
    engine_ = std::make_unique<TemplateEngine>(std::vector<fs::path>{folder_ / "missing", folder_});
    engine_->add_function("static_url", [](const std::vector<TemplateValue>& args) {
      return TemplateValue("/static/" + (args.empty() ? std::string() : args[0].text()));
    });
    engine_->add_function("icon", [](const std::vector<TemplateValue>&) { return TemplateValue::markup("<i></i>"); });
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
  int loops = 0;
  for (std::size_t at = s.find("for"); at != std::string_view::npos; at = s.find("for", at + 3))
    if (++loops > 6) return true;
  return false;
}

}  // namespace

bool fuzz_render_template(const std::uint8_t* data, std::size_t size, std::string* error) {
  static const Fixture fixture;
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  if (size > kFuzzMaxInput || too_many_loops(source)) return true;
  return fixture.render(source, error);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_render_template(data, size, nullptr);
  return 0;
}
