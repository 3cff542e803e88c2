#include "services/backup_archive.hpp"

#include "core/text.hpp"
#include "db/setting_keys.hpp"
#include "db/settings_store.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"
#include "services/zip_stream.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <ctime>
#include <set>
#include <system_error>

namespace ombrix::services::backup {

namespace {

using Json = nlohmann::ordered_json;

std::tm local_tm(std::chrono::system_clock::time_point when) {
  return platform::local_calendar(std::chrono::system_clock::to_time_t(when));
}

template <class Row>
Json rows_json(const std::vector<Row>& rows) {
  Json a = Json::array();
  for (const auto& r : rows) a.push_back(r.to_json());
  return a;
}

}  // namespace

Tables read_tables(db::DbSession& session, std::vector<db::Post> posts) {
  Tables t;
  t.posts = std::move(posts);
  auto rows = session.prepare("SELECT key, value FROM settings");
  while (rows.executeStep()) t.settings.push_back({rows.getColumn(0).getString(), rows.getColumn(1).getString()});
  t.banned_macs = db::banned_macs::all(session);
  t.teams = db::teams::select(session);
  t.players = db::players::select(session);
  return t;
}

std::string document_text(const Json& value) {
  return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

std::string created_at_text(std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

std::string project_filename_slug(const std::optional<std::string>& client_title) {
  const std::string title = client_title && !client_title->empty() ? *client_title : "ombrix";
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(title.data());
  const std::int32_t length = static_cast<std::int32_t>(title.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    bool keep = false;
    if (c >= 0) {
      const auto type = u_charType(c);
      keep = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
             type == U_MODIFIER_LETTER || type == U_OTHER_LETTER || type == U_DECIMAL_DIGIT_NUMBER ||
             type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    }
    if (keep) out.append(title, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    else out += '_';
  }
  return out;
}

std::string _get_project_filename_slug(db::DbSession& session) {
  return project_filename_slug(settings_store::read(session, keys::CLIENT_TITLE));
}

std::string download_name(const std::string& prefix, const std::string& slug,
                          std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  return prefix + slug + "_" + stamp + ".zip";
}

bool is_hidden_name(const std::string& name) { return !name.empty() && name.front() == '.'; }

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

std::vector<Member> _create_backup_zip(const Tables& tables, const std::string& project_name,
                                       const Folders& folders, std::chrono::system_clock::time_point when) {
  std::error_code ec;
  fs::create_directories(folders.upload, ec);
  fs::create_directories(folders.system, ec);

  Json meta;
  meta["schema_version"] = kSchemaVersion;
  meta["created_at"] = created_at_text(when);
  meta["project_name"] = project_name;

  std::vector<Member> members;
  auto document = [&](const char* name, const Json& value) {
    members.push_back({name, std::make_shared<const std::string>(document_text(value)), {}});
  };
  document("backup_meta.json", meta);
  document("playlist_manifest.json", rows_json(tables.posts));
  document("settings_manifest.json", rows_json(tables.settings));
  document("banned_macs.json", rows_json(tables.banned_macs));
  document("blindtest_teams.json", rows_json(tables.teams));
  document("blindtest_players.json", rows_json(tables.players));

  // Media: each distinct existing file of the posts, in playlist order.
  std::set<std::string> seen;
  for (const auto& post : tables.posts) {
    std::string name = trim_blanks(post.filename);
    if (name.empty() || name == "none" || !is_plain_file_name(name) || is_hidden_name(name) ||
        !seen.insert(name).second)
      continue;
    fs::path file = folders.upload / platform::path_from_utf8(name);
    if (!platform::is_regular_file_itself(file)) continue;
    members.push_back({"media/" + name, nullptr, file});
  }

  // System folder: its regular files only (never the installed interface or
  // the work folders beneath it, nor hidden work files), in listing order.
  for (fs::directory_iterator it(folders.system, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (is_hidden_name(name) || !platform::is_regular_file_itself(it->path())) continue;
    members.push_back({"system/" + name, nullptr, it->path()});
  }
  return members;
}

// ---------------------------------------------------------------- stream

// An open member: its bytes in memory, or its file (closed when the last
// block reading it is done).
struct ArchiveStream::Source {
  std::shared_ptr<const std::string> bytes;
  platform::File file;
  std::uint64_t size = 0;
  int level = 1;

  // Reads [offset, offset + length) into out; fewer bytes when the file ends.
  void read(std::uint64_t offset, std::uint64_t length, std::string& out) const {
    if (bytes) {
      out.assign(*bytes, static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
      return;
    }
    out.resize(static_cast<std::size_t>(length));
    std::error_code ec;
    const std::size_t got = platform::read_at(file, offset, out, ec);
    if (ec) throw std::system_error(ec, "lecture d'un fichier de l'archive");
    out.resize(got);
  }
};

struct ArchiveStream::Block {
  std::size_t member = 0;
  std::shared_ptr<Source> source;
  std::uint64_t length = 0;
  std::uint64_t member_size = 0;
  bool first = false;
  bool last = false;
  zip::DeflatedBlock result;
};

ArchiveStream::ArchiveStream(std::vector<Member> members, std::chrono::system_clock::time_point when,
                             bool force_zip64)
    : members_(std::move(members)),
      writer_(std::make_unique<zip::StreamWriter>(force_zip64)),
      window_(2 * worker_threads()) {
  auto dos = zip::dos_time_from_unix(std::chrono::system_clock::to_time_t(when));
  dos_time_ = dos.time;
  dos_date_ = dos.date;
}

ArchiveStream::~ArchiveStream() {
  if (on_finished_) post_to_workers(std::move(on_finished_));
}

// Starts the blocks that fit in the window, opening members as they come.
void ArchiveStream::schedule() {
  while (queue_.size() - queue_head_ < window_ && cursor_member_ < members_.size()) {
    const Member& m = members_[cursor_member_];
    if (!cursor_source_) {
      auto src = std::make_shared<Source>();
      if (m.bytes) {
        src->bytes = m.bytes;
        src->size = m.bytes->size();
        src->level = Z_DEFAULT_COMPRESSION;
      } else {
        std::error_code ec;
        src->file = platform::open_for_reading(m.file, ec, /*follow_links=*/false);
        const platform::FileInfo info = ec ? platform::FileInfo{} : platform::file_info(src->file, ec);
        if (ec || !info.regular) {
          ++cursor_member_;  // gone since the list was made: left out
          continue;
        }
        src->size = info.size;
      }
      cursor_source_ = std::move(src);
      cursor_offset_ = 0;
    }
    auto block = std::make_shared<Block>();
    block->member = cursor_member_;
    block->source = cursor_source_;
    block->member_size = cursor_source_->size;
    block->first = cursor_offset_ == 0;
    const std::uint64_t offset = cursor_offset_;
    block->length = std::min<std::uint64_t>(kBlockBytes, cursor_source_->size - offset);
    cursor_offset_ += block->length;
    block->last = cursor_offset_ >= cursor_source_->size;
    if (block->last) {
      cursor_source_.reset();
      ++cursor_member_;
    }
    work_.start([block, offset] {
      std::string input, dictionary;
      const std::uint64_t dict_from = offset >= 32768 ? offset - 32768 : 0;
      if (offset > 0) block->source->read(dict_from, offset - dict_from, dictionary);
      block->source->read(offset, block->length, input);
      block->result = zip::deflate_block(input, dictionary, block->source->level);
      if (block->last) block->source.reset();
    });
    queue_.push_back(std::move(block));
  }
}

Task<std::string> ArchiveStream::next() {
  if (finished_) co_return std::string();
  schedule();
  if (queue_head_ == queue_.size()) {
    finished_ = true;
    co_return writer_->finish();
  }
  co_await work_.take_oldest();
  std::shared_ptr<Block> block = std::move(queue_[queue_head_]);
  ++queue_head_;
  if (queue_head_ > 64 && queue_head_ * 2 > queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_head_));
    queue_head_ = 0;
  }

  std::string piece;
  if (block->first) {
    truncated_ = false;
    piece = writer_->begin_member(members_[block->member].name, block->member_size, {dos_time_, dos_date_});
  }
  if (!truncated_) {
    piece += block->result.data;
    writer_->add_block(block->result);
    // A file that ended early: what follows it in the member is not its data.
    if (block->result.input_size < block->length) truncated_ = true;
  }
  if (block->last) piece += writer_->end_member();
  schedule();
  co_return piece;
}

}  // namespace ombrix::services::backup
