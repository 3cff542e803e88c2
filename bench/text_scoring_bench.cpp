// Text scoring on adversarial guest messages: each signal pattern as the
// server searches it now against its plain form searched by PCRE2's
// interpreter (as before), and the whole scoring of the message, on 100 KiB
// and 1 MiB texts of the shapes that made the plain forms backtrack.
//
//   text_scoring_bench [CAP_SECONDS]
//
// A plain search runs in a child process stopped after CAP_SECONDS (default
// 60): "> CAP" in the table. Times are the median of five runs (one for the
// plain searches).
#include "services/moderation_service.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using ombrix::services::ModerationService;
using ombrix::services::ModerationSettings;
using ombrix::services::UnicodeRegex;
using Clock = std::chrono::steady_clock;

namespace {

std::string repeated(const std::string& unit, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  out.resize(bytes);
  return out;
}

double seconds(const std::function<void()>& fn) {
  auto t = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double median_of_five(const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < 5; ++i) t.push_back(seconds(fn));
  std::sort(t.begin(), t.end());
  return t[2];
}

// The plain pattern searched by the interpreter in a child process; the
// time it took, or a negative number when it ran out of time.
double plain_search_seconds(const char* pattern, bool caseless, const std::string& text, unsigned cap) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -2;
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    alarm(cap);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | (caseless ? PCRE2_CASELESS : 0u), &error, &offset, ctx);
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    double s = seconds([&] {
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    });
    if (write(pipefd[1], &s, sizeof s) != sizeof s) _exit(1);
    _exit(0);
  }
  close(pipefd[1]);
  double s = -1;
  if (read(pipefd[0], &s, sizeof s) != sizeof s) s = -1;
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return s;
}

std::string ms(double s, unsigned cap) {
  char buf[32];
  if (s < 0) std::snprintf(buf, sizeof buf, "> %u000", cap);
  else std::snprintf(buf, sizeof buf, "%.1f", s * 1000);
  return buf;
}

struct Shape {
  const char* name;
  const char* plain;  // the pattern's plain form
  bool caseless;
  const UnicodeRegex& current;
  std::string unit;    // repeated to the size
  std::string prefix;
};

}  // namespace

int main(int argc, char** argv) {
  const unsigned cap = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 60;
  const std::string blanks = repeated(" \t", 3000);  // below the interpreter's work limit per start
  const Shape shapes[] = {
      {"email: a.a.a.", R"(\b[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}\b)", true, ModerationService::_RE_EMAIL, "a.", ""},
      {"phone: 33 + blanks, in blocks", R"(\b(?:\+?33\s*|0)\s*[1-9](?:[\s.\-]*\d{2}){4}\b)", false,
       ModerationService::_RE_PHONE_FR, "33" + blanks, ""},
      {"phone: 33 + one run of blanks", R"(\b(?:\+?33\s*|0)\s*[1-9](?:[\s.\-]*\d{2}){4}\b)", false,
       ModerationService::_RE_PHONE_FR, " \t", "33"},
      {"social: instagra instagra", R"(\b(insta(?:gram)?|snap(?:chat)?|tiktok|discord|telegram|whats?app|fb|facebook)\b)",
       true, ModerationService::_RE_SOCIAL, "instagra ", ""},
      {"repeat: aaaaaab", R"((.)\1{6,})", false, ModerationService::_RE_REPEAT, "aaaaaab", ""},
  };
  ModerationSettings settings;
  settings.mode = "log";
  std::printf("| shape | size | plain search (ms) | search now (ms) | whole scoring now (ms) |\n");
  std::printf("|---|---:|---:|---:|---:|\n");
  for (const Shape& shape : shapes) {
    for (size_t size : {size_t{100} << 10, size_t{1} << 20}) {
      const std::string text = shape.prefix + repeated(shape.unit, size - shape.prefix.size()) + "x";
      const double plain = plain_search_seconds(shape.plain, shape.caseless, text, cap);
      const double now = median_of_five([&] { shape.current.search(text); });
      const double whole = median_of_five(
          [&] { ombrix::services::moderation_service.score_text(std::nullopt, "", text, settings); });
      std::printf("| %s | %zu KiB | %s | %.1f | %.1f |\n", shape.name, size >> 10, ms(plain, cap).c_str(), now * 1000,
                  whole * 1000);
      std::fflush(stdout);
    }
  }
  return 0;
}
