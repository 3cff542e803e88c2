// Fuzz target of the multipart reader and of the form reader built on it:
// any bytes, fed in any pieces, must give the same parts (or the same
// refusal) as the whole body fed at once, and the form reader, fed the same
// pieces under roomy rules, must refuse exactly the bodies the parser
// refuses, leaving no temporary file behind.
#include "fuzz_target.hpp"

#include "http/form.hpp"
#include "http/multipart.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using ombrix::http::FormReader;
using ombrix::http::FormRules;
using ombrix::http::MultipartError;
using ombrix::http::MultipartParser;
using ombrix::http::MultipartPart;
using ombrix::http::ReceivedForm;

// Feeds the body in the pieces that `cuts` mark.
template <class Feed>
void in_pieces(const std::string& body, const std::vector<size_t>& cuts, Feed&& feed) {
  size_t pos = 0;
  for (size_t cut : cuts) {
    if (cut <= pos || cut >= body.size()) continue;
    if (!feed(std::string_view(body).substr(pos, cut - pos))) return;
    pos = cut;
  }
  feed(std::string_view(body).substr(pos));
}

// Everything the parser reports, as one text, or the error.
std::string run(const std::string& body, const std::vector<size_t>& cuts) {
  std::string out;
  MultipartParser parser("zz9", {[&](const MultipartPart& p) {
                                   out += "[" + p.name + "|" + (p.filename ? "f:" + *p.filename : "-") + "|" +
                                          p.content_type + "]";
                                 },
                                 [&](std::string_view d) { out.append(d); },
                                 [&] { out += "[end]"; }});
  try {
    in_pieces(body, cuts, [&](std::string_view piece) {
      parser.feed(piece);
      return true;
    });
    parser.finish();
  } catch (const MultipartError&) {
    // A refusal may come at another piece, after more data was passed on:
    // only the fact that the body was refused must agree.
    return "error";
  }
  return out;
}

const FormRules& rules() {
  static const FormRules r = [] {
    FormRules rules;
    rules.fields = {{"pseudo", 1 << 20}, {"x", 1 << 20}, {"m", 1 << 20}};
    rules.file.emplace();
    rules.file->name = "file";
    rules.file->limit = 1 << 20;
    rules.file->folder = std::filesystem::path(fuzz_scratch_folder()) / "form";
    return rules;
  }();
  return r;
}

ReceivedForm::End read_form(const std::string& body, const std::vector<size_t>& cuts) {
  FormReader reader(rules(), "multipart/form-data; boundary=zz9", nullptr);
  bool more = true;
  in_pieces(body, cuts, [&](std::string_view piece) { return more = reader.feed(piece); });
  if (more) reader.finish();
  return reader.take().end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the pieces; the rest is the body.
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::vector<size_t> cuts;
  size_t step = 1 + data[0] % 64, pos = data[1] % 7;
  while (pos < body.size()) {
    cuts.push_back(pos);
    pos += step;
  }
  const std::string whole = run(body, {});
  if (whole != run(body, cuts)) fuzz_fault("the pieces changed what the multipart parser read");
  const ReceivedForm::End end = read_form(body, cuts);
  if ((end == ReceivedForm::End::malformed) != (whole == "error"))
    fuzz_fault("the form reader and the multipart parser disagree on a body");
  std::error_code ec;
  if (!std::filesystem::is_empty(rules().file->folder, ec) && !ec)
    fuzz_fault("a form left its temporary file behind");
  return 0;
}

const FuzzCorpus& fuzz_corpus() {
  static const FuzzCorpus corpus{
      .name = "multipart",
      .seeds =
          {
              std::string("\x07\x02") +
                  "--zz9\r\nContent-Disposition: form-data; name=\"pseudo\"\r\n\r\nZoé\r\n"
                  "--zz9\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n"
                  "Content-Type: image/jpeg\r\n\r\n\xff\xd8\r\n--zz\r\n-\r\n--zz9--\r\n",
              std::string("\x01\x00", 2) +
                  "preamble\r\n--zz9  \r\ncontent-disposition: form-data; name=m; filename*=UTF-8''%C3%A9.png\r\n"
                  "\r\n\r\n--zz9--",
              std::string("\x3f\x05") +
                  "--zz9\r\n\r\nno headers\r\n--zz9\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n"
                  "--zz9--epilogue",
          },
      .tokens = {"\r\n", "--zz9", "--", "\r\n\r\n", ";", "\"", "=", "Content-Disposition: form-data", "filename=",
                 "name=\"file\"", "\r\n--zz9\r\n", "Content-Type: ", std::string(1, '\0')},
      .special = "\r\n-;=\" \t:",
      .max_size = 8192,
      .iterations = 30000,
  };
  return corpus;
}
