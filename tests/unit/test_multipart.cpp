/*
 * Feeds form bodies to MultipartParser in pieces of many sizes and checks that the parts come out
 * the same wherever the cuts fall. The helper parse() turns the parser's callbacks into a list:
 * one callback opens a part, the next adds data to the part opened last. Other tests count bytes
 * while data is still arriving, or expect MultipartError for broken or oversized input. The
 * boundary itself is read from the content type by a separate function, tested last.
 */
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace ombrix::http;

namespace {

// An owned copy of one part. The optional file name keeps a plain field, which has none, apart
// from a file field sent with an empty name.
struct Collected {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

// Feeds the body in pieces of the given sizes (cycling), collects the parts.
std::vector<Collected> parse(const std::string& body, const std::string& boundary, std::vector<size_t> pieces) {
  std::vector<Collected> parts;
  // The callbacks hold parts by reference, so it must be declared before the parser. Data is
  // appended because one part may arrive in several slices, and back() needs the part callback to
  // have run first.
  MultipartParser parser(boundary, {[&](const MultipartPart& p) { parts.push_back({p.name, p.filename, p.content_type, ""}); },
                                    [&](std::string_view d) { parts.back().data.append(d); },
                                    [] {}});
  size_t pos = 0, i = 0;
  while (pos < body.size()) {
    // Sizes are taken in turn and the last piece is cut to fit: 9 bytes with {2, 3, 5, 7} go in as
    // 2, 3 and 4. The list must not be empty, and a list of zeros would loop forever.
    size_t n = std::min(pieces[i++ % pieces.size()], body.size() - pos);
    parser.feed(std::string_view(body).substr(pos, n));
    pos += n;
  }
  // Needed after the last piece, since a body that simply stops can be recognised as unfinished
  // only once the input is known to be over. An empty body never reaches feed() at all.
  parser.finish();
  return parts;
}

// Builds two text fields and a file with awkward spots: text before the first delimiter and after
// the last, a line break and a partial boundary inside a value, spaces after a delimiter, and
// escaped quotes in a file name.
std::string form(const std::string& b, const std::string& file_data) {
  return "preamble to ignore\r\n--" + b + "\r\n"
         "Content-Disposition: form-data; name=\"pseudo\"\r\n\r\n"
         "Zoé\r\n--" + b + "\r\n"
         "Content-Disposition: form-data; name=\"message\"\r\n\r\n"
         "ligne 1\r\nligne 2 --" + b.substr(0, 5) + "\r\n--" + b + "  \r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"Photo \\\"1\\\".JPG\"\r\n"
         "Content-Type: image/jpeg\r\n\r\n" + file_data + "\r\n--" + b + "--\r\nepilogue";
}

}  // namespace

TEST(Multipart, SamePartsWhateverThePieces) {
  const std::string b = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  std::string data;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(rng() & 0xFF);
  data += "\r\n--" + b.substr(0, b.size() - 1);  // almost a delimiter inside the data
  const std::string body = form(b, data);
  // A delimiter is the boundary plus four characters, "\r\n--", so with pieces of b.size() + 3 no
  // single piece can hold a whole one. The 1048576 size exceeds the body and is cut to its length.
  for (std::vector<size_t> pieces : {std::vector<size_t>{body.size()}, {1}, {2, 3, 5, 7}, {1048576}, {4096, 1}, {b.size() + 3}}) {
    auto parts = parse(body, b, pieces);
    // Stops the test on a wrong count, because the lines below index three parts.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "pseudo");
    EXPECT_EQ(parts[0].data, "Zoé");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_EQ(parts[1].data, "ligne 1\r\nligne 2 --" + b.substr(0, 5));
    EXPECT_EQ(parts[2].name, "file");
    EXPECT_EQ(*parts[2].filename, "Photo \"1\".JPG");
    EXPECT_EQ(parts[2].content_type, "image/jpeg");
    EXPECT_EQ(parts[2].data, data);
  }
}

TEST(Multipart, DataIsHandedOnAsItArrives) {
  // Memory stays bounded: after each piece, all but a delimiter's length of
  // the file's data has been passed on.
  const std::string b = "xyz";
  std::string head = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n";
  size_t received = 0;
  MultipartParser parser(b, {[](const MultipartPart&) {}, [&](std::string_view d) { received += d.size(); }, [] {}});
  parser.feed(head);
  std::string piece(1 << 20, 'a');
  for (int i = 1; i <= 20; ++i) {
    parser.feed(piece);
    // The parser may hold back bytes that could begin a delimiter. "\r\n--xyz" has 7 bytes, so an
    // allowance of 8 covers that tail, but not the buffering of a whole 1 MiB piece.
    EXPECT_GE(received + 8, static_cast<size_t>(i) << 20);
  }
  parser.feed("\r\n--xyz--");
  parser.finish();
  // Once the end is known, the held-back bytes must have been delivered too, and none of the
  // delimiter counted as data.
  EXPECT_EQ(received, 20u << 20);
}

TEST(Multipart, FileNamesAndEmptyParts) {
  const std::string b = "B";
  // The first part has no data: the line break right after its blank line already belongs to the
  // next delimiter. The second uses an unquoted name and a percent-encoded file name, where %C3%A9
  // is the UTF-8 form of "é".
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n\r\n\r\n"
                     "--B\r\nContent-Disposition: form-data; name=f2; filename*=UTF-8''%C3%A9t%C3%A9.png\r\n\r\nx\r\n"
                     "--B--";
  auto parts = parse(body, b, {3});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(*parts[0].filename, "");
  EXPECT_EQ(parts[0].data, "");
  EXPECT_EQ(parts[1].name, "f2");
  EXPECT_EQ(*parts[1].filename, "été.png");
}

TEST(Multipart, MalformedBodiesAreErrors) {
  const std::string b = "B";
  const std::string cases[] = {
      "",                                                             // nothing at all
      "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",  // never closed
      "--B\r\nno colon here\r\n\r\nx\r\n--B--",                        // bad header line
      "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--",             // no disposition
      "--Bjunk\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--",  // garbage after delimiter
      "--B\r\nContent-Disposition: form-data; name=a\r\nX: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--B--",
      std::string(40000, 'p'),                                        // no delimiter in a long preamble
  };
  for (const auto& body : cases) {
    // Pieces of 7 bytes make the errors arise in the middle of streaming; whether feed() or
    // finish() throws does not matter. The two long inputs show that headers and preamble are not
    // buffered without limit.
    EXPECT_THROW(parse(body, b, {7}), MultipartError) << body.substr(0, 60);
  }
  std::string many;
  // These parts are well formed and the body is closed, so it is their number alone that makes the
  // body an error.
  for (int i = 0; i < 100; ++i) many += "--B\r\nContent-Disposition: form-data; name=x\r\n\r\n\r\n";
  EXPECT_THROW(parse(many + "--B--", b, {100}), MultipartError);
}

// The media type is matched without regard to case, and quotes around the boundary are removed, so
// it may contain a space. An empty boundary counts as none.
TEST(Multipart, BoundaryOfTheContentType) {
  EXPECT_EQ(*multipart_boundary("multipart/form-data; boundary=----abc"), "----abc");
  EXPECT_EQ(*multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"q u\""), "q u");
  EXPECT_FALSE(multipart_boundary("application/json"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary="));
}
