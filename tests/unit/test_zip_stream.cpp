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
#include <random>

namespace fs = std::filesystem;
using ombrix::services::backup::ArchiveStream;
using ombrix::services::backup::Member;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

fs::path write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

// The whole archive, asked for piece by piece as a sender would.
std::string run_stream(std::vector<Member> members, bool force_zip64 = false) {
  boost::asio::io_context ctx;
  std::string out;
  ArchiveStream stream(std::move(members), std::chrono::system_clock::now(), force_zip64);
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          std::string piece = co_await stream.next();
          if (piece.empty()) break;
          out += piece;
        }
      },
      boost::asio::detached);
  ctx.run();
  return out;
}

// Every member name and its bytes, as libzip reads them (checksums checked).
std::vector<std::pair<std::string, std::string>> read_with_libzip(const fs::path& archive) {
  int err = 0;
  zip_t* za = zip_open(ombrix::platform::path_to_utf8(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "libzip error " << err;
  std::vector<std::pair<std::string, std::string>> out;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    std::string data(st.size, '\0');
    zip_int64_t n = data.empty() ? 0 : zip_fread(f, data.data(), data.size());
    char extra;
    EXPECT_EQ(zip_fread(f, &extra, 1), 0) << st.name;  // the end, checksum verified
    zip_fclose(f);
    EXPECT_EQ(n, static_cast<zip_int64_t>(data.size())) << st.name;
    out.emplace_back(st.name, data);
  }
  zip_discard(za);
  return out;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
// The machine's own readers, where it has them (a Windows build runs without).
bool have(const char* program, const char* version_option) {
  return run(std::string(program) + " " + version_option) == 0;
}

}  // namespace

TEST(ZipStream, MembersOfEverySizeReadBackEverywhere) {
  for (bool zip64 : {false, true}) {
    ombrix::test_support::TempFolder dir;
    const std::string big = random_bytes(3 * ArchiveStream::kBlockBytes + 12345, 1);
    const std::string exact = std::string(ArchiveStream::kBlockBytes, 'a') + random_bytes(0, 2);
    const std::string text = "{\n  \"pseudo\": \"Zo\\u00e9\"\n}";
    std::vector<Member> members = {
        {"backup_meta.json", std::make_shared<const std::string>(text), {}},
        {"playlist_manifest.json", std::make_shared<const std::string>("[]"), {}},
        {"empty.json", std::make_shared<const std::string>(""), {}},
        {"media/big.bin", nullptr, write_file(dir.path() / "big.bin", big)},
        {"media/gone.jpg", nullptr, dir.path() / "never-there.jpg"},
        {"media/exact.bin", nullptr, write_file(dir.path() / "exact.bin", exact)},
        {"media/zero.bin", nullptr, write_file(dir.path() / "zero.bin", "")},
        {"system/Soirée.png", nullptr, write_file(dir.path() / "s.png", "logo")},
    };
    const fs::path archive = write_file(dir.path() / "out.zip", run_stream(members, zip64));

    auto read = read_with_libzip(archive);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"backup_meta.json", text}, {"playlist_manifest.json", "[]"}, {"empty.json", ""},
        {"media/big.bin", big},     {"media/exact.bin", exact},      {"media/zero.bin", ""},
        {"system/Soirée.png", "logo"}};
    EXPECT_EQ(read, expected) << (zip64 ? "zip64" : "plain");
    if (have("/usr/bin/unzip", "-v")) {
      EXPECT_EQ(run("/usr/bin/unzip -t " + archive.string()), 0);
    }
    if (have("/usr/bin/python3", "--version")) {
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
  auto one = std::make_shared<const std::string>("x");
  for (int i = 0; i < 70000; ++i) members.push_back({"m/" + std::to_string(i), one, {}});
  const fs::path archive = write_file(dir.path() / "many.zip", run_stream(members));
  int err = 0;
  zip_t* za = zip_open(ombrix::platform::path_to_utf8(archive).c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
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
  for (int i = 0; i < 200000; ++i) data += "ombrix " + std::to_string(i % 97) + "\n";
  const std::size_t half = data.size() / 2;
  const std::string_view first = std::string_view(data).substr(0, half), second = std::string_view(data).substr(half);
  const auto a = ombrix::zip::deflate_block(first, "", 1);
  const auto b = ombrix::zip::deflate_block(second, first, 1);

  std::string stream = a.data + b.data + std::string(ombrix::zip::final_block());
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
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
