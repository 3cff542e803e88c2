/*
 * Builds a backup as a zip archive and streams it in pieces, with its total length worked out
 * before the first piece. Table rows become JSON documents, and media and system files are added
 * by path. Each member is then settled: either deflated in memory, or given a fixed size to be
 * stored uncompressed. ArchiveStream plans the length from those sizes, lets workers read stored
 * files in blocks ahead of the sender, and hands the pieces out in member order. Its queue of
 * blocks and its list of running work advance together, one entry each, so every block needs
 * exactly one piece of work.
 */
#include "services/backup_archive.hpp"

#include "core/logging.hpp"
#include "core/text.hpp"
#include "db/setting_keys.hpp"
#include "db/settings_store.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"
#include "platform/platform.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <atomic>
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

// The posts come from the caller, who decides which ones the backup covers; the other tables are
// read here through the given session.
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
  // Indented by two spaces with non-ASCII characters escaped. The replace handler turns invalid
  // UTF-8 in a stored text into U+FFFD, where the default handler would throw and lose the whole
  // backup.
  return value.dump(2, ' ', true, Json::error_handler_t::replace);
}

std::string created_at_text(std::chrono::system_clock::time_point when) {
  std::tm tm = local_tm(when);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // Only the part below one second is left, since strftime has no field for it: 1500 microseconds
  // give ".001500", and a whole second gets no fraction at all.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  return out;
}

// Letters and numbers of any script stay as they are and every other code point becomes one
// underscore: "Été 2024!" gives "Été_2024_". A missing or empty title falls back to "ombrix", so
// the slug is never empty.
std::string project_filename_slug(const std::optional<std::string>& client_title) {
  const std::string title = client_title && !client_title->empty() ? *client_title : "ombrix";
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(title.data());
  const std::int32_t length = static_cast<std::int32_t>(title.size());
  std::int32_t i = 0;
  while (i < length) {
    std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and sets c negative when that is ill-formed; such
    // bytes fail the test below and end up as an underscore.
    U8_NEXT(s, i, length, c);
    bool keep = false;
    if (c >= 0) {
      const auto type = u_charType(c);
      keep = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER || type == U_TITLECASE_LETTER ||
             type == U_MODIFIER_LETTER || type == U_OTHER_LETTER || type == U_DECIMAL_DIGIT_NUMBER ||
             type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    }
    // Copies the original bytes from start to i, so a kept character of several bytes needs no
    // re-encoding.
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
  // Local time with the year first and fixed-width fields, so names sharing a prefix and slug sort
  // by their stamp.
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  return prefix + slug + "_" + stamp + ".zip";
}

bool is_hidden_name(const std::string& name) { return !name.empty() && name.front() == '.'; }

bool is_plain_file_name(const std::string& name) {
  // The explicit length 4 keeps the NUL in the set of refused characters; a view made from the
  // bare literal would end before it. With separators, colons and the dot names refused, a name
  // cannot lead out of the folder it is joined to.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
}

std::vector<Member> _create_backup_zip(const Tables& tables, const std::string& project_name,
                                       const Folders& folders, std::chrono::system_clock::time_point when) {
  // Errors here are not fatal: a folder that cannot be made or listed adds no files, and the JSON
  // documents are still written.
  std::error_code ec;
  fs::create_directories(folders.upload, ec);
  fs::create_directories(folders.system, ec);

  // The ordered JSON type writes keys in the order they are set here.
  Json meta;
  meta["schema_version"] = kSchemaVersion;
  meta["created_at"] = created_at_text(when);
  meta["project_name"] = project_name;

  std::vector<Member> members;
  auto document = [&](const char* name, const Json& value) {
    members.push_back(Member::document(name, document_text(value)));
  };
  document("backup_meta.json", meta);
  document("playlist_manifest.json", rows_json(tables.posts));
  document("settings_manifest.json", rows_json(tables.settings));
  document("banned_macs.json", rows_json(tables.banned_macs));
  document("blindtest_teams.json", rows_json(tables.teams));
  document("blindtest_players.json", rows_json(tables.players));

  // Media: each distinct existing file of the posts, in playlist order.
  std::set<std::string> seen;
  // The insertion into seen is tested last, so only names that passed the other checks are
  // recorded, and a file used by several posts is packed once.
  for (const auto& post : tables.posts) {
    std::string name = trim_blanks(post.filename);
    if (name.empty() || name == "none" || !is_plain_file_name(name) || is_hidden_name(name) ||
        !seen.insert(name).second)
      continue;
    fs::path file = folders.upload / platform::path_from_utf8(name);
    // A post whose file is missing keeps its row in playlist_manifest.json; only the media entry
    // is left out.
    if (!platform::is_regular_file_itself(file)) continue;
    members.push_back(Member::of_file("media/" + name, file));
  }

  // System folder: its regular files only (never the installed interface or
  // the work folders beneath it, nor hidden work files), in listing order.
  for (fs::directory_iterator it(folders.system, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_to_utf8(it->path().filename());
    if (is_hidden_name(name) || !platform::is_regular_file_itself(it->path())) continue;
    members.push_back(Member::of_file("system/" + name, it->path()));
  }

  // Shared by all members and spent in list order, so earlier files have the first claim on being
  // deflated in memory.
  std::uint64_t budget = kDeflatedBudget;
  std::vector<Member> settled;
  settled.reserve(members.size());
  for (Member& m : members)
    if (settle(m, budget)) settled.push_back(std::move(m));
  return settled;
}

// A member has its content either as bytes, as here, or as a path, as in of_file; settle tells
// them apart by whether bytes is set. The text is shared and constant, so copying a member does
// not copy it.
Member Member::document(std::string name, std::string text) {
  Member m;
  m.name = std::move(name);
  m.bytes = std::make_shared<const std::string>(std::move(text));
  return m;
}

Member Member::of_file(std::string name, fs::path file) {
  Member m;
  m.name = std::move(name);
  m.file = std::move(file);
  return m;
}

// Judged by extension alone, in any ASCII case: ".JPG" counts as ".jpg". Deflating these formats
// again would cost time and gain next to nothing.
bool is_compressed_kind(const fs::path& file) {
  static const std::set<std::string> kinds = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic", ".mp4",
                                              ".webm", ".mov", ".m4v", ".mkv", ".avi", ".zip"};
  std::string ext = platform::path_to_utf8(file.extension());
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return kinds.count(ext) > 0;
}

// Fixes how a member will be written and how large it is, which the length planning relies on.
// False means that the file cannot be opened, is not a regular one or cannot be read, and the
// callers drop the member. One settled earlier passes unchanged and takes nothing from the budget.
bool settle(Member& member, std::uint64_t& budget) {
  if (member.settled()) return true;
  if (member.bytes) {
    // Documents are deflated whatever their size and are not charged to the budget.
    member.deflated = std::make_shared<const zip::DeflatedBlock>(
        zip::deflate_block(*member.bytes, {}, Z_DEFAULT_COMPRESSION));
    return true;
  }
  std::error_code ec;
  platform::File file = platform::open_for_reading(member.file, ec, /*follow_links=*/false);
  const platform::FileInfo info = ec ? platform::FileInfo{} : platform::file_info(file, ec);
  if (ec || !info.regular) return false;
  // The test uses the size before compression, as the deflated size is not known yet; the charge
  // below uses the real one. With 100 bytes left, a 100-byte file that packs to 60 is accepted and
  // leaves 40, after which a 50-byte file is stored instead.
  if (info.size <= kDeflateWhilePlanning && info.size <= budget && !is_compressed_kind(member.file)) {
    std::string content(static_cast<std::size_t>(info.size), '\0');
    const std::size_t got = platform::read_at(file, 0, content, ec);
    if (ec) return false;
    // The file may have shrunk since its size was read; only the bytes obtained are deflated, so
    // the recorded sizes match the content.
    content.resize(got);
    auto block = std::make_shared<zip::DeflatedBlock>(zip::deflate_block(content, {}, 1));
    // Deflated data can be slightly larger than its input; the minimum stops the unsigned budget
    // at zero instead of letting it wrap round to a huge value.
    budget -= std::min<std::uint64_t>(budget, block->data.size());
    member.deflated = std::move(block);
    return true;
  }
  // From here on the size is a promise: the file is read only while streaming, and Source::read
  // delivers exactly this many bytes even if the file has changed by then.
  member.stored_size = info.size;
  return true;
}

// ---------------------------------------------------------------- stream

// An open stored member: its file (closed when the last block reading it is
// done), or none when it could not be opened.
struct ArchiveStream::Source {
  std::string name;
  platform::File file;
  bool opened = false;
  std::uint64_t size = 0;  // planned
  // Blocks of one member can be read by several workers at once; the atomic exchange lets only the
  // first one that falls short write the warning.
  std::atomic<bool> damaged{false};

  // Exactly [offset, offset + length) of the planned bytes: zero bytes past
  // what the file still holds.
  void read(std::uint64_t offset, std::uint64_t length, std::string& out) {
    // The buffer starts out as zeros, so a short read needs no further filling: 60 bytes read of
    // 100 leave 40 zeros at the end.
    out.assign(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    if (opened) {
      std::error_code ec;
      got = platform::read_at(file, offset, out, ec);
      if (ec) got = 0;
    }
    if (got < length && !damaged.exchange(true))
      log_warning("Archive : le fichier de « " + name + " » a disparu ou rétréci pendant l'envoi ; son contenu est " +
                  "complété par des zéros");
  }
};

struct ArchiveStream::Block {
  // Index into members_, which no longer changes once the constructor has finished.
  std::size_t member = 0;
  std::shared_ptr<Source> source;  // stored members
  std::uint64_t length = 0;
  // first and last tell next() when to write the member's header and its ending; a member that
  // fits in one block has both set.
  bool first = false;
  bool last = false;
  // Filled by the worker for a stored member and read by next() only after that work was taken. It
  // stays empty for a deflated member, whose data is in the member itself.
  zip::DeflatedBlock result;
};

// Settling has to come before planning, since the plan needs a final size for each member. The
// window of two blocks per worker keeps the workers supplied while limiting what is held in
// memory: 4 workers give at most 8 blocks waiting.
ArchiveStream::ArchiveStream(std::vector<Member> members, std::chrono::system_clock::time_point when,
                             bool force_zip64)
    : members_(std::move(members)),
      writer_(std::make_unique<zip::StreamWriter>(force_zip64)),
      window_(2 * worker_threads()) {
  // The time for members that carry none of their own.
  auto dos = zip::dos_time_from_unix(std::chrono::system_clock::to_time_t(when));
  dos_time_ = dos.time;
  dos_date_ = dos.date;
  std::uint64_t budget = kDeflatedBudget;
  std::vector<Member> settled;
  for (Member& m : members_)
    if (settle(m, budget)) settled.push_back(std::move(m));
  members_ = std::move(settled);
  std::vector<zip::PlannedMember> plan;
  plan.reserve(members_.size());
  for (const Member& m : members_) {
    if (m.deflated)
      plan.push_back({m.name, zip::Method::deflated, m.deflated->input_size, m.deflated->data.size(),
                      m.deflated->input_size});
    else
      plan.push_back({m.name, zip::Method::stored, *m.stored_size, *m.stored_size, *m.stored_size});
  }
  // Known before anything is sent; next() compares it with the bytes really written once the
  // archive ends.
  length_ = zip::planned_length(plan, force_zip64);
}

ArchiveStream::~ArchiveStream() {
  // Runs on a worker rather than in the destructor, and whether the stream was read to its end or
  // given up early.
  if (on_finished_) post_to_workers(std::move(on_finished_));
}

// Starts the blocks that fit in the window, opening members as they come.
void ArchiveStream::schedule() {
  // Entries before queue_head_ have been handed out already, so only the rest count against the
  // window.
  while (queue_.size() - queue_head_ < window_ && cursor_member_ < members_.size()) {
    const Member& m = members_[cursor_member_];
    auto block = std::make_shared<Block>();
    block->member = cursor_member_;
    if (m.deflated) {
      // Made while planning: one block, the whole member.
      block->first = block->last = true;
      ++cursor_member_;
      // An empty piece of work keeps work_ in step with queue_; without it, take_oldest in next()
      // would wait for a later block's work and hand this one out in its place.
      work_.start([] {});
      queue_.push_back(std::move(block));
      continue;
    }
    // The file is opened once, when its first block is scheduled, and shared by all its blocks. If
    // that fails the member is still sent, as zeros, because its size is already part of the
    // planned length.
    if (!cursor_source_) {
      auto src = std::make_shared<Source>();
      src->name = m.name;
      src->size = *m.stored_size;
      std::error_code ec;
      src->file = platform::open_for_reading(m.file, ec, /*follow_links=*/false);
      src->opened = !ec;
      cursor_source_ = std::move(src);
      cursor_offset_ = 0;
    }
    block->source = cursor_source_;
    block->first = cursor_offset_ == 0;
    const std::uint64_t offset = cursor_offset_;
    // A file of two and a half blocks gives two full ones and a half one. An empty file gives a
    // single block of length 0 that is both first and last, so its entry is still written.
    block->length = std::min<std::uint64_t>(kBlockBytes, cursor_source_->size - offset);
    cursor_offset_ += block->length;
    block->last = cursor_offset_ >= cursor_source_->size;
    if (block->last) {
      cursor_source_.reset();
      ++cursor_member_;
    }
    // The lambda holds the block by shared pointer, so the buffer it fills outlives the stream if
    // that is destroyed meanwhile. The offset is copied because the cursor has already moved on.
    work_.start([block, offset] {
      block->source->read(offset, block->length, block->result.data);
      const auto* data = reinterpret_cast<const Bytef*>(block->result.data.data());
      // Each block's checksum starts afresh, which lets blocks of one member be computed in any
      // order; add_block receives them in sequence.
      block->result.crc = static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), data, block->result.data.size()));
      block->result.input_size = block->result.data.size();
      if (block->last) block->source.reset();
    });
    queue_.push_back(std::move(block));
  }
}

// Returns the archive piece by piece, then an empty string once everything has been given out.
// Calls must not overlap, as they share the queue, the writer and the cursor.
Task<std::string> ArchiveStream::next() {
  if (finished_) co_return std::string();
  schedule();
  // schedule() has just refilled the window, so an empty queue means that no member is left and
  // only the archive's ending remains.
  if (queue_head_ == queue_.size()) {
    finished_ = true;
    std::string end = writer_->finish();
    if (writer_->offset() != length_)
      log_error("Archive : " + std::to_string(writer_->offset()) + " octets écrits pour " + std::to_string(length_) +
                " annoncés");
    co_return end;
  }
  // Work may finish in any order, but waiting for the oldest keeps the pieces in archive order and
  // guarantees that the block's result is complete.
  co_await work_.take_oldest();
  std::shared_ptr<Block> block = std::move(queue_[queue_head_]);
  ++queue_head_;
  // Used slots are removed in bulk, once they are more than half of the queue, so the cost of
  // moving entries stays small: with 65 used of 100, the 35 left move to the front.
  if (queue_head_ > 64 && queue_head_ * 2 > queue_.size()) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_head_));
    queue_head_ = 0;
  }

  const Member& m = members_[block->member];
  std::string piece;
  if (block->first) {
    const bool stored = !m.deflated;
    // A member's own time takes precedence over the one given to the whole archive.
    const zip::DosTime when = m.when ? zip::dos_time_from_unix(*m.when) : zip::DosTime{dos_time_, dos_date_};
    piece = writer_->begin_member(m.name, stored ? *m.stored_size : m.deflated->input_size, when,
                                  stored ? zip::Method::stored : zip::Method::deflated);
  }
  const zip::DeflatedBlock& data = m.deflated ? *m.deflated : block->result;
  // The writer is called in a fixed order for each member: begin_member, add_block for every
  // block, then end_member. The data goes straight into the piece, while add_block tells the
  // writer about it.
  piece += data.data;
  writer_->add_block(data);
  if (block->last) piece += writer_->end_member();
  // Refills the slot just freed, so that workers read on while the caller sends this piece.
  schedule();
  co_return piece;
}

}  // namespace ombrix::services::backup
