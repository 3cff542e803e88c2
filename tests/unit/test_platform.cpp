/*
 * Exercises the platform layer on real files: opening beneath a served folder, writing and reading
 * back, and converting calendar fields. Calls report failure through an error_code, a null folder
 * or a file that is not open, and the tests check that these signs agree. The file tests work in a
 * temporary folder and create real symbolic links, so they need a system and an account that allow
 * them.
 */
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "temp_database.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace ombrix {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next line runs. Binary mode keeps line ends unchanged.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_all(const platform::File& file, std::size_t size) {
  std::string out(size, '\0');
  std::error_code ec;
  // Shrinks the buffer to the bytes actually read: asking for 64 from a 6-byte file returns 6
  // characters, without trailing zeros.
  out.resize(platform::read_at(file, 0, out, ec));
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// A served folder: what lies inside opens, also through a link that stays
// inside; nothing leaves it, neither a link to the outside nor ".." hidden
// in a link's target.
TEST(PlatformFiles, FolderOpensOnlyWhatLiesBeneathIt) {
  test_support::TempFolder tmp;
  // The root sits one level below the temporary folder, leaving room for a file that exists but
  // lies outside it.
  const fs::path root = tmp.path() / "served";
  fs::create_directories(root / "css");
  write_text(root / "css" / "a.css", "body{}");
  write_text(tmp.path() / "secret.txt", "secret");
  fs::create_symlink("css/a.css", root / "inside-link");
  fs::create_symlink(tmp.path() / "secret.txt", root / "absolute-link");
  // A relative target is resolved from the link's own folder, so this one points at the real
  // secret.txt. The refusal is thus about leaving the root, not about a missing file.
  fs::create_symlink("../secret.txt", root / "relative-link");
  fs::create_directory_symlink("..", root / "parent");

  EXPECT_EQ(platform::Folder::open(tmp.path() / "missing"), nullptr);
  auto folder = platform::Folder::open(root);
  ASSERT_NE(folder, nullptr);
  struct Case {
    const char* relative;
    bool opens;
  } cases[] = {{"css/a.css", true},      {"inside-link", true},        {"absolute-link", false},
               {"relative-link", false}, {"parent/secret.txt", false}, {"css/missing.css", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    std::error_code ec;
    platform::File file = folder->open_beneath(c.relative, ec);
    EXPECT_EQ(file.is_open(), c.opens);
    // The error code must agree with the open state, so a caller may test either one.
    EXPECT_EQ(!ec, c.opens);
    if (c.opens) {
      EXPECT_EQ(read_all(file, 64), "body{}");
    }
  }
  std::error_code ec;
  platform::File css = folder->open_beneath("css", ec);  // a folder opens, and says so
  ASSERT_FALSE(ec);
  // Opening without an error does not mean there is a file to serve; a caller has to look at
  // regular as well.
  EXPECT_FALSE(platform::file_info(css, ec).regular);
}

// What is written is flushed and reads back; a link in the written file's
// place is refused rather than followed.
TEST(PlatformFiles, WritesFlushAndReadBack) {
  test_support::TempFolder tmp;
  const fs::path file = tmp.path() / "f.bin";
  std::error_code ec;
  {
    platform::File out = platform::create_for_writing(file, ec);
    ASSERT_FALSE(ec) << ec.message();
    platform::write_all(out, "hello ", ec);
    // Continues where the first write ended, which gives the 11 bytes of "hello world" checked
    // below.
    platform::write_all(out, "world", ec);
    ASSERT_FALSE(ec);
    platform::sync(out, ec);
    ASSERT_FALSE(ec);
    // close() returns an error value that is false on success, so a failure while closing is not
    // lost.
    EXPECT_FALSE(out.close());
    EXPECT_FALSE(out.is_open());
  }
  platform::File in = platform::open_for_reading(file, ec);
  ASSERT_FALSE(ec);
  const platform::FileInfo info = platform::file_info(in, ec);
  EXPECT_TRUE(info.regular);
  EXPECT_EQ(info.size, 11u);
  std::string part(5, '\0');
  EXPECT_EQ(platform::read_at(in, 6, part, ec), 5u);
  EXPECT_EQ(part, "world");
  // Of 11 bytes, 2 remain from offset 9, so the count is smaller than the buffer. A caller must
  // use the count, as the rest of the buffer is not file data.
  EXPECT_EQ(platform::read_at(in, 9, part, ec), 2u);  // short at the end

  // The file clock may count from another epoch, so the time is converted to the system clock
  // before it is cut to whole seconds and compared.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch());
  EXPECT_EQ(platform::path_info(file, ec).modified_seconds(), seconds.count());

  // The link points at an existing file, so a create that followed it would succeed and overwrite
  // that file.
  fs::create_symlink(file, tmp.path() / "link");
  platform::File through = platform::create_for_writing(tmp.path() / "link", ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(through.is_open());
  platform::File linked = platform::open_for_reading(tmp.path() / "link", ec, /*follow_links=*/false);
  EXPECT_TRUE(ec);
  platform::path_info(tmp.path() / "none", ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// Converting to fields and back must return the same second, independent of the machine's time
// zone.
TEST(PlatformCalendar, UtcFieldsRoundTrip) {
  for (std::time_t t : {std::time_t{0}, std::time_t{951782400}, std::time_t{1700000000}}) {
    const std::tm fields = platform::utc_calendar(t);
    EXPECT_EQ(platform::from_utc_calendar(fields), t);
  }
  const std::tm leap = platform::utc_calendar(951782400);  // 2000-02-29 00:00:00
  // Years count from 1900 and months from 0, so 100 is 2000 and 1 is February. The year 2000 has a
  // 29 February because it is divisible by 400.
  EXPECT_EQ(leap.tm_year, 100);
  EXPECT_EQ(leap.tm_mon, 1);
  EXPECT_EQ(leap.tm_mday, 29);
}

}  // namespace
}  // namespace ombrix
