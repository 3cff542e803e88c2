#include "platform/files.hpp"
#include "platform/output_file.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "platform/socket_send.hpp"
#include "temp_database.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using test_support::make_link;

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
  const fs::path root = tmp.path() / "served";
  fs::create_directories(root / "css");
  write_text(root / "css" / "a.css", "body{}");
  write_text(tmp.path() / "secret.txt", "secret");
  // Links where the system lets this user make them (their cases skipped
  // otherwise).
  const bool linked =
      make_link("css/a.css", root / "inside-link") && make_link(tmp.path() / "secret.txt", root / "absolute-link") &&
      make_link("../secret.txt", root / "relative-link") && make_link("..", root / "parent", /*folder=*/true);

  EXPECT_EQ(platform::Folder::open(tmp.path() / "missing"), nullptr);
  auto folder = platform::Folder::open(root);
  ASSERT_NE(folder, nullptr);
  struct Case {
    const char* relative;
    bool opens;
    bool link = false;
  } cases[] = {{"css/a.css", true},
               {"inside-link", true, true},
               {"absolute-link", false, true},
               {"relative-link", false, true},
               {"parent/secret.txt", false, true},
               {"css/missing.css", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    if (c.link && !linked) continue;
    std::error_code ec;
    platform::File file = folder->open_beneath(c.relative, ec);
    EXPECT_EQ(file.is_open(), c.opens);
    EXPECT_EQ(!ec, c.opens);
    if (c.opens) {
      EXPECT_EQ(read_all(file, 64), "body{}");
    }
  }
  std::error_code ec;
  platform::File css = folder->open_beneath("css", ec);  // a folder opens, and says so
  ASSERT_FALSE(ec);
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
    platform::write_all(out, "world", ec);
    ASSERT_FALSE(ec);
    platform::sync(out, ec);
    ASSERT_FALSE(ec);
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
  EXPECT_EQ(platform::read_at(in, 9, part, ec), 2u);  // short at the end

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch());
  EXPECT_EQ(platform::path_info(file, ec).modified_seconds(), seconds.count());

  if (!make_link(file, tmp.path() / "link")) GTEST_SKIP() << "this user may not make links";
  platform::File through = platform::create_for_writing(tmp.path() / "link", ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(through.is_open());
  platform::File linked = platform::open_for_reading(tmp.path() / "link", ec, /*follow_links=*/false);
  EXPECT_TRUE(ec);
  platform::path_info(tmp.path() / "none", ec);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

std::string read_whole(const fs::path& p) {
  std::error_code ec;
  platform::File file = platform::open_for_reading(p, ec);
  EXPECT_FALSE(ec) << platform::path_to_utf8(p) << ": " << ec.message();
  return file.is_open() ? read_all(file, 256) : std::string();
}

void write_whole(const fs::path& p, std::string_view text) {
  std::error_code ec;
  platform::File file = platform::create_for_writing(p, ec);
  ASSERT_FALSE(ec) << platform::path_to_utf8(p) << ": " << ec.message();
  platform::write_all(file, text, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_FALSE(file.close());
}

bool name_exists(const fs::path& p) {
  std::error_code ec;
  platform::path_info(p, ec, /*follow_links=*/false);
  return !ec;
}

// The names a user gives (an event, a guest's file, a Windows account with
// accents and spaces) and paths beyond Windows' old 260 characters: every
// step of a file's life through the platform's calls, and the names as the
// folder lists them. UTF-8 text must reach the system as the same
// characters, not through the ANSI code page.
TEST(PlatformFiles, NamesOfAnyTextAndLength) {
  test_support::TempFolder tmp;
  const std::string step50 = "a folder name of fifty characters, ending here -";
  struct Case {
    const char* what;
    std::vector<std::string> folders;
    std::string file, renamed;
  } cases[] = {
      {"accents, spaces, other scripts", {"Soirée d'été", "José Müller"}, "Photo à l'écran 日本 ✓.jpg", "Été ①.jpg"},
      {"longer than 260 characters",
       {step50 + "1", step50 + "2", step50 + "3", step50 + "4", step50 + "5"},
       "the file at the end of a long road.jpg",
       "renamed at the end of a long road.jpg"},
      {"names Windows keeps for devices", {"nul"}, "con.jpg", "aux.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder = tmp.path();
    for (const std::string& step : c.folders) folder /= platform::path_from_utf8(step);
    const fs::path file = folder / platform::path_from_utf8(c.file);
    const fs::path renamed = folder / platform::path_from_utf8(c.renamed);
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8(c.file)), c.file);

    std::error_code ec;
    platform::create_folders(folder, ec);
    ASSERT_FALSE(ec) << ec.message();
    write_whole(file, "guest's photo");
    EXPECT_EQ(read_whole(file), "guest's photo");
    EXPECT_EQ(platform::path_info(file, ec).size, 13u);

    {  // written as it arrives, flushed, then appended to
      platform::OutputFile out = platform::OutputFile::create_new(folder / "upload.part");
      out.write("part one, ");
      out.sync_data();
      out.close();
      platform::File more = platform::open_for_appending(folder / "upload.part", ec);
      ASSERT_FALSE(ec) << ec.message();
      platform::write_all(more, "part two", ec);
      EXPECT_FALSE(ec);
      EXPECT_FALSE(more.close());
      EXPECT_EQ(read_whole(folder / "upload.part"), "part one, part two");
    }

    platform::rename_path(file, renamed, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(name_exists(file));
    EXPECT_EQ(read_whole(renamed), "guest's photo");
    EXPECT_NO_THROW(platform::sync_path(renamed));
    EXPECT_NO_THROW(platform::sync_tree(tmp.path()));

    // The first step as its folder lists it: the name the user typed.
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      listed.insert(platform::path_to_utf8(entry.path().filename()));
    EXPECT_TRUE(listed.count(c.folders.front())) << *listed.begin();

    EXPECT_TRUE(platform::remove_path(renamed, ec));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(name_exists(renamed));
    EXPECT_FALSE(platform::remove_path(renamed, ec));  // nothing there: no error
    EXPECT_FALSE(ec);
    EXPECT_EQ(platform::remove_tree(tmp.path() / platform::path_from_utf8(c.folders.front()), ec),
              c.folders.size() + 1);  // the folders and upload.part
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(name_exists(folder));
  }
}

// The server replaces and removes files that phones are still being sent:
// a new logo or thumbnail over the one on show, a deleted post's photo, a
// reset's folder. The readers keep what they opened; the name changes at
// once (a new file of the same name can be made straight away).
TEST(PlatformFiles, FilesOpenForReadingAreReplacedAndRemoved) {
  test_support::TempFolder tmp;
  const fs::path served = tmp.path() / "served";
  std::error_code ec;
  platform::create_folders(served, ec);
  write_whole(served / "logo.png", "old logo");
  auto folder = platform::Folder::open(served);
  ASSERT_NE(folder, nullptr);
  platform::File sending = folder->open_beneath("logo.png", ec);
  ASSERT_FALSE(ec) << ec.message();

  write_whole(served / ".logo.part", "new logo");
  platform::rename_path(served / ".logo.part", served / "logo.png", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(read_all(sending, 64), "old logo");
  EXPECT_EQ(read_whole(served / "logo.png"), "new logo");

  platform::File second = folder->open_beneath("logo.png", ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(platform::remove_path(served / "logo.png", ec));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(name_exists(served / "logo.png"));
  EXPECT_EQ(read_all(second, 64), "new logo");
  write_whole(served / "logo.png", "third logo");  // the name is free at once
  EXPECT_EQ(read_whole(served / "logo.png"), "third logo");

  // A folder whose files are still being read goes whole.
  const fs::path holding = tmp.path() / ".reset";
  platform::create_folders(holding / "inner", ec);
  write_whole(holding / "inner" / "photo.jpg", "held");
  platform::File held = platform::open_for_reading(holding / "inner" / "photo.jpg", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(platform::remove_tree(holding, ec), 3u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(name_exists(holding));
  EXPECT_EQ(read_all(held, 64), "held");

  // What lies in the folder afterwards: the served file alone, once its
  // readers are done.
  sending = {};
  second = {};
  held = {};
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    left.insert(platform::path_to_utf8(entry.path().filename()));
  for (const auto& entry : fs::directory_iterator(served)) left.insert(platform::path_to_utf8(entry.path().filename()));
  EXPECT_EQ(left, (std::set<std::string>{"served", "logo.png"}));
}

// A file sent on a real connection over loopback, from the system's cache:
// several parts of the system's send (1 MiB each with Windows' TransmitFile,
// 64 KiB with its buffered road), from an offset, the reader getting
// exactly that range; a file shorter than the length promised fails the
// send after what it had. Both of Windows' roads are taken (Linux has one).
TEST(PlatformSockets, AFileIsSentFromAnOffsetAndAShortFileFails) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  test_support::TempFolder tmp;
  std::string content(3 * 1024 * 1024 + 123, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  write_whole(tmp.path() / "video.mp4", content);
  std::error_code ec;
  platform::File file = platform::open_for_reading(tmp.path() / "video.mp4", ec);
  ASSERT_FALSE(ec) << ec.message();

  struct Case {
    const char* what;
    std::uint64_t offset, length;
    bool sent;
  } cases[] = {
      {"a range from an offset", 1000, content.size() - 1007, true},
      {"more than the file holds", 0, content.size() + 10, false},
  };
  for (const char* road : {"1", "0"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(std::string("OMBRIX_SEND_WITH_TRANSMITFILE=") + road);
      platform::set_environment_variable("OMBRIX_SEND_WITH_TRANSMITFILE", std::string(road));
      asio::io_context io;
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      tcp::socket client(io), server(io);
      client.connect(acceptor.local_endpoint());
      acceptor.accept(server);
      std::optional<bool> sent;
      std::string received;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            sent = co_await platform::send_file(server, file, c.offset, c.length, std::chrono::seconds(10));
            boost::system::error_code ignored;
            server.shutdown(tcp::socket::shutdown_send, ignored);
          },
          asio::detached);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            std::string buffer(64 * 1024, '\0');
            for (;;) {
              auto [e, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
              received.append(buffer, 0, n);
              if (e) break;
            }
          },
          asio::detached);
      io.run();
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(*sent, c.sent);
      if (c.sent) {
        EXPECT_EQ(received.size(), c.length);
        EXPECT_TRUE(received == content.substr(c.offset, c.length)) << "the bytes differ";
      } else {
        EXPECT_LE(received.size(), content.size());
        EXPECT_TRUE(received == content.substr(0, received.size())) << "what came first is not the file";
      }
    }
  }
  platform::set_environment_variable("OMBRIX_SEND_WITH_TRANSMITFILE", std::nullopt);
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
