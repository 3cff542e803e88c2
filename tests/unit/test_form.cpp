/*
 * Feeds form bodies to the reader in small pieces and checks the ReceivedForm it hands back: the
 * end state, the text fields and the uploaded file. The fixture supplies the rules, a byte budget
 * and helpers that build parts by hand with boundary B, so a test gives bytes and reads the
 * outcome. An uploaded file is written into a folder of its own per test and belongs to the form
 * until keep() is called. The folder is therefore looked at both while a form lives and after it
 * is gone.
 */
#include "http/form.hpp"
#include "http/types.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace ombrix::http;
namespace fs = std::filesystem;

namespace {

using End = ReceivedForm::End;

class Forms : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run side by side apart, and remove_all clears
  // what an earlier process with the same id may have left. The folder is not created here, so the
  // first upload finds none.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("ombrix_form_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The guest form's shape: two text fields and one file.
  FormRules rules(std::uint64_t file_limit = 1000, std::size_t field_limit = 100) const {
    FormRules r;
    r.fields = {{"pseudo", field_limit}, {"message", field_limit}};
    FileFieldRule f;
    f.name = "file";
    f.limit = file_limit;
    f.folder = dir;
    f.empty_filename_is_no_file = true;
    // Returns the reason for a refusal, or nothing to accept the name. The size test keeps the
    // subtraction from wrapping on short names; it also means that the bare name ".exe" is
    // accepted.
    f.check = [](const std::string& name) -> std::optional<std::string> {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".exe") return std::string("refusé");
      return std::nullopt;
    };
    f.refusal_ends_reading = false;
    r.file = std::move(f);
    r.plain_body_limit = 200;
    return r;
  }

  // Reads a body given in pieces of `piece` bytes, as a connection would.
  ReceivedForm receive(const FormRules& r, const std::string& body, std::size_t piece = 7,
                       const std::string& type = "multipart/form-data; boundary=B", bool whole = true) {
    FormReader reader(r, type, &budget);
    bool more = true;
    // Feeding ends as soon as the reader answers false. substr shortens the last piece by itself:
    // 10 bytes in pieces of 7 arrive as 7 and 3.
    for (std::size_t at = 0; more && at < body.size(); at += piece) more = reader.feed(std::string_view(body).substr(at, piece));
    // finish() tells the reader that the body has ended, and is called only if it was still asking
    // for more. With whole set to false it is left out, as when a connection breaks, and take()
    // gets the unfinished form.
    if (more && whole) reader.finish();
    return reader.take();
  }

  std::vector<std::string> names_in_folder() const {
    std::vector<std::string> names;
    // directory_iterator throws on a missing folder, and no folder exists in a test where no file
    // was ever started.
    if (fs::exists(dir))
      for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  // The trailing line break belongs to the next delimiter, so parts can be joined as they are and
  // closed with "--B--".
  static std::string text_part(const std::string& name, const std::string& value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  static std::string file_part(const std::string& filename, const std::string& data, const std::string& name = "file") {
    return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }

  fs::path dir;
  ombrix::ByteBudget budget{1 << 20};
};

// Binary mode keeps carriage returns and line feeds as they were written. A missing file reads as
// an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST_F(Forms, FieldsAndTheFileUnderATemporaryNameWhateverThePieces) {
  std::string data;
  // Since 7 is odd, the products run through all 256 byte values, zero and line breaks included.
  // With the four bytes added below, the data is 904 bytes long, under the limit of 1000.
  for (int i = 0; i < 900; ++i) data += static_cast<char>(i * 7);
  data += "\r\n--";  // almost a delimiter at the end of the data
  const std::string body = text_part("pseudo", "Zoé") + text_part("message", "first") + text_part("message", "second") +
                           text_part("other", "skipped") + file_part("a.jpg", data) + "--B--\r\n";
  // Pieces of one byte split each delimiter and header at every possible place, while body.size()
  // gives the whole body in a single call.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, body.size()}) {
    ReceivedForm form = receive(rules(), body, piece);
    ASSERT_EQ(form.end, End::complete) << piece;
    // The first value of a repeated field wins, and a field the rules do not name is dropped
    // without failing the form.
    EXPECT_EQ(form.fields, (std::map<std::string, std::string>{{"pseudo", "Zoé"}, {"message", "first"}}));
    ASSERT_TRUE(form.file);
    EXPECT_EQ(form.file->client_name(), "a.jpg");
    EXPECT_EQ(form.file->size(), data.size());
    EXPECT_TRUE(std::regex_match(form.file->path().filename().string(), std::regex("\\.upload-[0-9a-f-]{36}\\.part")));
    EXPECT_EQ(slurp(form.file->path()), data);
    // The form of the previous round was destroyed at the end of the loop body, so a second name
    // here would mean that its file had stayed.
    EXPECT_EQ(names_in_folder().size(), 1u);
  }
  EXPECT_TRUE(names_in_folder().empty());  // each form took its file away with it
}

TEST_F(Forms, TheFileIsKeptOnlyWhenTheHandlerTakesIt) {
  fs::path path;
  {
    ReceivedForm form = receive(rules(), file_part("a.png", "png") + "--B--");
    path = form.file->path();
    // After keep() the destructor of the form leaves the file alone, which the read outside the
    // scope proves.
    form.file->keep();
  }
  EXPECT_EQ(slurp(path), "png");
}

TEST_F(Forms, LimitsStopTheReadingAndLeaveNothingOnDisk) {
  // Limits are inclusive: 1000 bytes of file and 100 of text pass, 1001 and 101 do not. Three
  // failing cases put a complete small file first, so the failure comes when that file has already
  // been received.
  const std::string exact(1000, 'x');
  struct Case {
    std::string body;
    End end;
    bool file;
  } cases[] = {
      {file_part("a.png", exact) + "--B--", End::complete, true},
      {file_part("a.png", exact + "y") + "--B--", End::file_too_large, false},
      {text_part("message", std::string(100, 'm')) + "--B--", End::complete, false},
      {file_part("a.png", "ok") + text_part("message", std::string(101, 'm')) + "--B--", End::field_too_long, false},
      {file_part("a.png", "ok") + "--B\r\nno colon\r\n\r\n--B--", End::malformed, false},
      {file_part("a.png", "ok"), End::malformed, false},  // never closed
  };
  for (const auto& c : cases) {
    ReceivedForm form = receive(rules(), c.body);
    EXPECT_EQ(form.end, c.end) << c.body.substr(0, 80);
    EXPECT_EQ(form.file.has_value(), c.file) << c.body.substr(0, 80);
    if (!c.file) {
      // The form is still alive here and holds no file, so the removal was done by the failed
      // reading and not by the destructor of the form.
      EXPECT_TRUE(names_in_folder().empty());
    }
    if (c.end == End::field_too_long) {
      EXPECT_EQ(form.field, "message");
    }
    if (c.end == End::malformed) {
      try {
        form.rethrow_failure();
        // Reached only if rethrow_failure() returns, which would otherwise let the case pass
        // without checking the error.
        ADD_FAILURE();
      } catch (const HttpError& e) {
        EXPECT_EQ(e.status, 400);
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the message free.
        EXPECT_EQ(std::string(e.what()).rfind("Formulaire invalide : ", 0), 0u);
      }
    }
  }
}

TEST_F(Forms, RefusedAndNamelessFiles) {
  // A refused name: its data is skipped, the rest of the form still read.
  ReceivedForm refused = receive(rules(), file_part("tool.exe", "MZ") + text_part("message", "après") + "--B--");
  EXPECT_EQ(refused.end, End::complete);
  EXPECT_EQ(refused.file_refusal, "refusé");
  EXPECT_FALSE(refused.file);
  EXPECT_EQ(refused.fields["message"], "après");
  EXPECT_TRUE(names_in_folder().empty());
  // ... or the reading stops there.
  FormRules stopping = rules();
  stopping.file->refusal_ends_reading = true;
  EXPECT_EQ(receive(stopping, file_part("tool.exe", "MZ") + "--B--").end, End::refused_file);
  // A file part without a client file name is no file: a later one counts.
  ReceivedForm later = receive(rules(), file_part("", "") + file_part("b.gif", "GIF") + "--B--");
  EXPECT_EQ(later.file->client_name(), "b.gif");
  FormRules counted = rules();
  // With the flag off, the nameless part counts as the file of the form, and b.gif after it is the
  // one that is ignored.
  counted.file->empty_filename_is_no_file = false;
  ReceivedForm nameless = receive(counted, file_part("", "data") + file_part("b.gif", "GIF") + "--B--");
  EXPECT_EQ(nameless.file->client_name(), "");
  EXPECT_EQ(slurp(nameless.file->path()), "data");
}

TEST_F(Forms, ABodyCutShortLeavesNoFile) {
  const std::string body = file_part("a.png", std::string(500, 'x'));
  {
    // The part's headers take about 110 bytes, so the cut at 300 falls inside the 500 bytes of
    // data.
    ReceivedForm cut = receive(rules(), body.substr(0, 300), 7, "multipart/form-data; boundary=B", false);
    EXPECT_FALSE(cut.file);
  }
  {  // the file part was complete, the form was not
    ReceivedForm cut = receive(rules(), body + "--B\r\nContent-Disp", 7, "multipart/form-data; boundary=B", false);
  }
  EXPECT_TRUE(names_in_folder().empty());
}

TEST_F(Forms, PlainBodiesAndTheLengthABodyMayAnnounce) {
  ReceivedForm plain = receive(rules(), "pseudo=L%C3%A9a&message=a+b&message=c&x=1", 5,
                               "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_FALSE(plain.multipart);
  // Plain bodies follow the same field rules: the first message wins and x is dropped. Escapes are
  // decoded as UTF-8 bytes and a plus becomes a space.
  EXPECT_EQ(plain.fields, (std::map<std::string, std::string>{{"pseudo", "Léa"}, {"message", "a b"}}));
  EXPECT_TRUE(receive(rules(), "pseudo=x", 5, "text/plain").fields.empty());
  // A type that yields no fields is still measured against plain_body_limit, here 200 bytes.
  EXPECT_EQ(receive(rules(), std::string(201, 'a'), 50, "text/plain").end, End::body_too_large);

  FormRules none = rules();
  none.plain_body_limit = 0;
  EXPECT_FALSE(FormReader(none, "application/json", &budget).wants_body());
  // The bound adds the file limit, the limit of each field and an allowance for delimiters and
  // headers. Without multipart it is plain_body_limit alone.
  EXPECT_EQ(rules().body_bound(true), 1000u + 100 + 100 + FormRules::kFramingAllowance);
  EXPECT_EQ(rules().body_bound(false), 200u);
  const FormRules guest = rules();
  FormReader announced(guest, "multipart/form-data; boundary=B", &budget);
  // Ends the form before a single byte is fed, with the same outcome as a file that grew past its
  // limit.
  announced.refuse_length();
  EXPECT_EQ(announced.take().end, End::file_too_large);
}

TEST_F(Forms, FieldsAreChargedToTheSharedBudgetUntilTheFormIsGone) {
  // Room for one field of 100 bytes but not for two, while the field limit of 1000 below keeps the
  // rules from being what stops the reading.
  ombrix::ByteBudget small(150);
  FormRules r = rules(1000, 1000);
  const std::string body = text_part("pseudo", std::string(100, 'p')) + text_part("message", std::string(100, 'm')) + "--B--";
  {
    FormReader first(r, "multipart/form-data; boundary=B", &small);
    EXPECT_TRUE(first.feed(text_part("pseudo", std::string(100, 'p'))));
    ReceivedForm held = first.take();
    // take() hands the charge over with the fields, so the bytes stay counted for as long as held
    // lives.
    EXPECT_EQ(small.in_use(), 100u);
    FormReader second(r, "multipart/form-data; boundary=B", &small);
    EXPECT_FALSE(second.feed(body));  // 100 more do not fit beside the first
    EXPECT_TRUE(second.out_of_budget());
  }
  // The form and both readers are gone, the one that ran out of budget included, and nothing stays
  // charged.
  EXPECT_EQ(small.in_use(), 0u);
}
