// The archive's ZIP container, written front to back by our own codec, read
// back by libzip, Python's zipfile and Debian's unzip.
#include "platform/path_text.hpp"
#include "services/backup_archive.hpp"
#include "services/zip_stream.hpp"
#include "temp_database.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace fs = std::filesystem;
using ombrix::services::backup::ArchiveStream;
using ombrix::services::backup::Member;

namespace {

// mt19937's output is fixed by the C++ standard, so a seed gives the same bytes on every platform
// and a failure can be replayed. Random bytes hardly compress, and n = 0 gives an empty string.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

fs::path write_file(const fs::path& p, const std::string& data) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed on. Binary mode keeps Windows from turning "\n" into two bytes.
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

// The whole archive, asked for piece by piece as a sender would; exactly
// the length it announced. `meanwhile` runs once the plan is made, before
// the first piece.
std::string run_stream(std::vector<Member> members, bool force_zip64 = false,
                       const std::function<void()>& meanwhile = {}) {
  boost::asio::io_context ctx;
  std::string out;
  // The constructor fixes the plan, so `meanwhile` has to run after it and before the coroutine is
  // spawned to act on files already planned.
  ArchiveStream stream(std::move(members), std::chrono::system_clock::now(), force_zip64);
  if (meanwhile) meanwhile();
  // The coroutine holds `stream` and `out` by reference. That works because ctx.run() below
  // returns once the coroutine has finished, while both locals are still alive.
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          std::string piece = co_await stream.next();
          // An empty piece is the end mark, so the stream may not yield one in the middle of an
          // archive: the rest would be left out and the length check below would fail.
          if (piece.empty()) break;
          out += piece;
        }
      },
      boost::asio::detached);
  ctx.run();
  EXPECT_EQ(out.size(), stream.length());
  return out;
}

// The defaulted comparison covers name, data and method, so whole vectors can be compared in one
// EXPECT_EQ, order included.
struct ReadMember {
  std::string name;
  std::string data;
  bool stored = false;
  bool operator==(const ReadMember&) const = default;
};
// Found by gtest through argument-dependent lookup, so it must stay in the namespace of
// ReadMember. It prints the size instead of the data, as a member can hold whole blocks of binary.
std::ostream& operator<<(std::ostream& os, const ReadMember& m) {
  return os << m.name << (m.stored ? " (stored, " : " (deflated, ") << m.data.size() << " bytes)";
}

// Every member name and its bytes, as libzip reads them (checksums checked).
std::vector<ReadMember> read_with_libzip(const fs::path& archive) {
  int err = 0;
  // ZIP_CHECKCONS asks libzip for its stricter consistency checks, so records that disagree make
  // the open fail instead of being passed over.
  zip_t* za = zip_open(ombrix::platform::path_to_utf8(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err;
  std::vector<ReadMember> out;
  // gtest's ASSERT macros need a function returning void. Here a failed open is recorded by
  // EXPECT_NE, and an empty list is returned before the null handle can be used.
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_TRUE(st.comp_method == ZIP_CM_DEFLATE || st.comp_method == ZIP_CM_STORE) << st.name;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    zip_int64_t n = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
    char extra;
    // Asking for one byte past the declared size must give 0. Data longer than declared would give
    // 1, and a checksum mismatch -1.
    EXPECT_EQ(zip_fread(f, &extra, 1), 0) << st.name;  // the end, checksum verified
    zip_fclose(f);
    EXPECT_EQ(n, static_cast<zip_int64_t>(data.size())) << st.name;
    out.push_back({st.name, data, st.comp_method == ZIP_CM_STORE});
  }
  // Closes the archive and frees the handle without writing anything. Names and data were copied
  // into `out` before this point.
  zip_discard(za);
  return out;
}

// The result goes through the shell and its form differs by platform, so callers compare it with 0
// and read nothing more into other values.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
// The machine's own readers, where it has them (a Windows build runs without).
bool have(const char* program, const char* version_option) {
  return run(std::string(program) + " " + version_option) == 0;
}

}  // namespace

TEST(ZipStream, MembersOfEverySizeReadBackEverywhere) {
  // These members are far too small to need ZIP64, so the second round forces it to have the same
  // content read back in both layouts.
  for (bool zip64 : {false, true}) {
    ombrix::test_support::TempFolder dir;
    const std::string big = random_bytes(3 * ArchiveStream::kBlockBytes + 12345, 1);
    // random_bytes(0, 2) adds nothing: this is exactly one block of 'a'. It is expected deflated
    // below, while big.bin, at three blocks and 12345 bytes, is expected stored.
    const std::string exact = std::string(ArchiveStream::kBlockBytes, 'a') + random_bytes(0, 2);
    const std::string text = "{\n  \"pseudo\": \"Zo\\u00e9\"\n}";
    const std::string clip = random_bytes(ArchiveStream::kBlockBytes + 7, 3);
    // Nine members go in and eight come out: gone.jpg does not exist when the plan is made and is
    // left out. The files are written while this list is built, hence before the plan. The
    // four-byte Soirée.png is expected stored, so its kind decides and not its size.
    std::vector<Member> members = {
        Member::document("backup_meta.json", text),
        Member::document("playlist_manifest.json", "[]"),
        Member::document("empty.json", ""),
        Member::of_file("media/big.bin", write_file(dir.path() / "big.bin", big)),
        Member::of_file("media/gone.jpg", dir.path() / "never-there.jpg"),
        Member::of_file("media/exact.bin", write_file(dir.path() / "exact.bin", exact)),
        Member::of_file("media/zero.bin", write_file(dir.path() / "zero.bin", "")),
        Member::of_file("media/Clip.MOV", write_file(dir.path() / "Clip.MOV", clip)),
        Member::of_file("system/Soirée.png", write_file(dir.path() / "s.png", "logo")),
    };
    const fs::path archive = write_file(dir.path() / "out.zip", run_stream(members, zip64));

    auto read = read_with_libzip(archive);
    // Small files of other kinds deflated, media and large files stored.
    std::vector<ReadMember> expected = {
        {"backup_meta.json", text, false},  {"playlist_manifest.json", "[]", false}, {"empty.json", "", false},
        {"media/big.bin", big, true},       {"media/exact.bin", exact, false},       {"media/zero.bin", "", false},
        {"media/Clip.MOV", clip, true},     {"system/Soirée.png", "logo", true}};
    EXPECT_EQ(read, expected) << (zip64 ? "zip64" : "plain");
    if (have("/usr/bin/unzip", "-v")) {
      EXPECT_EQ(run("/usr/bin/unzip -t " + archive.string()), 0);
    }
    if (have("/usr/bin/python3", "--version")) {
      // Exit status 0 needs both halves: testzip() returns None when all checksums match, and the
      // last name must come back with its accent. zipfile decodes a name as UTF-8 when the entry's
      // flag says so, and as cp437 otherwise.
      EXPECT_EQ(run("/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                    "sys.exit(z.testzip() is not None or z.namelist()[-1] != 'system/Soirée.png')\" " +
                    archive.string()),
                0);
    }
  }
}

TEST(ZipStream, MoreThan65535MembersGetZip64EndRecords) {
  ombrix::test_support::TempFolder dir;
  std::vector<Member> members;
  // The classic end record counts members in 16 bits. A count cut to that width would read 70000 -
  // 65536 = 4464, which the checks below would catch.
  for (int i = 0; i < 70000; ++i) members.push_back(Member::document("m/" + std::to_string(i), "x"));
  const fs::path archive = write_file(dir.path() / "many.zip", run_stream(members));
  int err = 0;
  zip_t* za = zip_open(ombrix::platform::path_to_utf8(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  // Fatal here, since the calls that follow need an open handle.
  ASSERT_NE(za, nullptr);
  EXPECT_EQ(zip_get_num_entries(za, 0), 70000);
  EXPECT_STREQ(zip_get_name(za, 69999, 0), "m/69999");
  zip_discard(za);
  if (have("/usr/bin/python3", "--version")) {
    EXPECT_EQ(run("/usr/bin/python3 -c \"import sys, zipfile; sys.exit(len(zipfile.ZipFile(sys.argv[1]).namelist()) != "
                  "70000)\" " +
                  archive.string()),
              0);
  }
}

TEST(ZipStream, BlocksPrimedWithTheirPredecessorReferToIt) {
  // The second block may refer back into the first: the blocks inflate as
  // one stream only when each was primed with what precedes it.
  std::string data;
  // The text repeats every 97 lines, or 960 bytes, well inside deflate's 32 KiB window. The start
  // of the second half therefore has matches to find in the end of the first.
  for (int i = 0; i < 200000; ++i) data += "ombrix " + std::to_string(i % 97) + "\n";
  const std::size_t half = data.size() / 2;
  const std::string_view first = std::string_view(data).substr(0, half), second = std::string_view(data).substr(half);
  const auto a = ombrix::zip::deflate_block(first, "", 1);
  const auto b = ombrix::zip::deflate_block(second, first, 1);

  // Neither block closes the deflate stream; final_block() does. Without it inflate would run out
  // of input and not reach Z_STREAM_END.
  std::string stream = a.data + b.data + std::string(ombrix::zip::final_block());
  z_stream zs{};
  // Negative window bits select raw deflate with no zlib header or trailer, the form ZIP members
  // use; 15 gives the full 32 KiB window.
  ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
  // The 16 spare bytes let surplus output show up in the comparison instead of being cut off at
  // the expected size.
  std::string out(data.size() + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, data);
}

// The length announced beforehand against what the writer then writes, for
// member shapes that change the records: stored and deflated, empty, ZIP64
// by a member's size, by an offset past 4 GiB, by force, and by count. The
// data of the largest members is counted rather than held.
TEST(ZipStream, PlannedLengthIsTheLengthWritten) {
  using ombrix::zip::Method;
  using ombrix::zip::PlannedMember;
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Shape {
    const char* what;
    std::vector<PlannedMember> members;
    bool force_zip64 = false;
  };
  // In "a.json", 100 bytes of input become 40 written. In "offsets past 4 GiB" each size fits in
  // 32 bits, but 3.jpg starts after 3 + 3 = 6 GiB of data, so its offset alone calls for ZIP64.
  std::vector<Shape> shapes = {
      {"none", {}},
      {"stored and deflated", {{"a.json", Method::deflated, 100, 40, 100}, {"media/b.jpg", Method::stored, 7, 7, 7},
                               {"media/empty.jpg", Method::stored, 0, 0, 0}}},
      {"forced", {{"a.json", Method::deflated, 100, 40, 100}, {"media/b.jpg", Method::stored, 7, 7, 7}}, true},
      {"a member past the ZIP64 threshold", {{"media/film.mp4", Method::stored, 5 * GiB, 5 * GiB, 5 * GiB},
                                             {"media/after.jpg", Method::stored, 3, 3, 3}}},
      {"offsets past 4 GiB", {{"media/1.mp4", Method::stored, 3 * GiB, 3 * GiB, 3 * GiB},
                              {"media/2.mp4", Method::stored, 3 * GiB, 3 * GiB, 3 * GiB},
                              {"media/3.jpg", Method::stored, 1, 1, 1}}},
  };
  // All names are in place before members are made from them, and the vector is left alone
  // afterwards. Growing it in between could move the strings that the members were built from.
  std::vector<std::string> names;
  for (int i = 0; i < 66000; ++i) names.push_back("m/" + std::to_string(i));
  Shape many{"more than 65535 members", {}};
  for (const auto& n : names) many.members.push_back({n, Method::stored, 1, 1, 1});
  shapes.push_back(std::move(many));

  for (const Shape& shape : shapes) {
    // A fresh writer for each shape, driven in the order begin, data, end for each member and
    // finish once. For the shape "none", finish() supplies the whole length.
    ombrix::zip::StreamWriter writer(shape.force_zip64);
    std::uint64_t written = 0;
    for (const PlannedMember& m : shape.members) {
      written += writer.begin_member(m.name, m.expected_size, {}, m.method).size();
      // Below 1 MiB a real block of filler is passed; above it just the counts, so 5 GiB is never
      // allocated. Nothing is read back, so the filler need not be valid deflate data.
      if (m.written < (1u << 20)) {
        ombrix::zip::DeflatedBlock block{std::string(m.written, 'x'), 0, m.input_size};
        writer.add_block(block);
      } else {
        writer.add_data(0, m.written, m.input_size);
      }
      // The begin and end calls return the record bytes to count, while the member's data is added
      // here by its written size: 40 for a.json, not 100.
      written += m.written;
      written += writer.end_member().size();
    }
    written += writer.finish().size();
    EXPECT_EQ(ombrix::zip::planned_length(shape.members, shape.force_zip64), written) << shape.what;
  }
}

// Files that change between the plan and their member: the archive keeps
// the announced length and stays valid for every reader; a grown file gives
// its planned bytes, a shrunk or vanished one its bytes then zeros.
TEST(ZipStream, FilesChangedAfterThePlanKeepTheLength) {
  for (bool zip64 : {false, true}) {
    ombrix::test_support::TempFolder dir;
    const std::string photo = random_bytes(ArchiveStream::kBlockBytes * 2 + 99, 4);
    const std::string video = random_bytes(ArchiveStream::kBlockBytes + 5, 5);
    const std::string gif = random_bytes(5000, 6);
    const fs::path p = write_file(dir.path() / "p.jpg", photo);
    const fs::path v = write_file(dir.path() / "v.webm", video);
    const fs::path g = write_file(dir.path() / "g.gif", gif);
    std::vector<Member> members = {Member::document("playlist_manifest.json", "[]"),
                                   Member::of_file("media/p.jpg", p), Member::of_file("media/v.webm", v),
                                   Member::of_file("media/g.gif", g)};
    // The callback runs between plan and first piece. p.jpg keeps 1000 bytes, v.webm disappears
    // and g.gif grows from 5000 to 5004 bytes.
    const std::string out = run_stream(members, zip64, [&] {
      fs::resize_file(p, 1000);  // shrunk
      fs::remove(v);             // deleted
      std::ofstream(g, std::ios::binary | std::ios::app) << "more";  // grown
    });
    const fs::path archive = write_file(dir.path() / "out.zip", out);
    // v.webm stays as zeros, unlike a file missing before the plan, which is left out: its length
    // is already announced. These media are stored, so one zero stands for one missing byte. The
    // appended "more" does not appear.
    std::vector<ReadMember> expected = {
        {"playlist_manifest.json", "[]", false},
        {"media/p.jpg", photo.substr(0, 1000) + std::string(photo.size() - 1000, '\0'), true},
        {"media/v.webm", std::string(video.size(), '\0'), true},
        {"media/g.gif", gif, true}};
    EXPECT_EQ(read_with_libzip(archive), expected) << (zip64 ? "zip64" : "plain");
    if (have("/usr/bin/unzip", "-v")) {
      // The checksums must match the bytes sent, zeros included, and not the file as first
      // planned; otherwise this test run would report p.jpg and v.webm as damaged.
      EXPECT_EQ(run("/usr/bin/unzip -t " + archive.string()), 0);
    }
    if (have("/usr/bin/python3", "--version")) {
      EXPECT_EQ(run("/usr/bin/python3 -c \"import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() "
                    "is not None)\" " + archive.string()),
                0);
    }
  }
}
