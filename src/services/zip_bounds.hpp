// What a ZIP archive may expand to when the server extracts it: a UI package
// on install, an event archive on restore. A few hundred KiB of Deflate can
// stand for gigabytes (a "ZIP bomb"), so the upload's own size bounds
// nothing; both roads extract through this one piece.
//
// Two bounds, each checked twice: on the sizes the central directory
// declares, before a single byte is written, and on the bytes a member
// really yields while it is read (a header may lie: reading stops at the
// bound, whatever it declared).
//
// - The total of every member's expanded bytes.
//   A UI package (templates, style sheets, scripts, an icon font, a few
//   pictures) weighs a few MiB, tens at the very most; UI_MAX_EXPANDED_BYTES
//   (256 MiB, the package upload's own bound) leaves it ample room, and the
//   five backups kept beside `ui` stay within a gigabyte and a half.
//   An event archive is mostly photos and videos that Deflate cannot shrink
//   (they expand to about their stored size) plus its JSON documents (at most
//   64 MiB each, five of them, which Deflate shrinks ten to twenty times).
//   Its bound follows the archive itself: RESTORE_EXPANSION_FACTOR (8) times
//   the archive's size, room for media that do shrink a little, plus
//   RESTORE_EXPANSION_ALLOWANCE (512 MiB) for the documents; the restore
//   checks the free disk space on top of it.
// - The compression ratio of each member (expanded bytes over stored
//   bytes), MAX_RATIO = 100. Text (HTML, CSS, JSON) compresses five to
//   twenty times, photos and videos hardly at all, while Deflate's own
//   ceiling, reached by runs of one byte, is about 1,030: a large member
//   beyond 100 is a bomb, not a file. Members that expand to at most
//   RATIO_FLOOR_BYTES (16 MiB) escape the ratio: a flat picture, a blank
//   file or a repetitive document of that size may compress beyond any
//   ratio and costs little; the total bound still counts them.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

struct zip;  // libzip's archive (zip_t)

namespace ombrix::services::zip_bounds {

inline constexpr std::uint64_t MAX_RATIO = 100;
inline constexpr std::uint64_t RATIO_FLOOR_BYTES = std::uint64_t{16} << 20;
inline constexpr std::uint64_t UI_MAX_EXPANDED_BYTES = std::uint64_t{256} << 20;
inline constexpr std::uint64_t RESTORE_EXPANSION_FACTOR = 8;
inline constexpr std::uint64_t RESTORE_EXPANSION_ALLOWANCE = std::uint64_t{512} << 20;

// The total bound of an event archive of `archive_bytes`.
std::uint64_t restore_total_bound(std::uint64_t archive_bytes);

// The archive expands beyond a bound; what() is the organiser's French text.
struct ExpansionRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A member that libzip cannot read (bad data, bad checksum); what() is
// libzip's text.
struct MemberUnreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Counts one archive's extraction against its total bound and each member
// against the ratio.
class Meter {
 public:
  explicit Meter(std::uint64_t max_total_bytes) : max_total_(max_total_bytes) {}

  // Before extracting: the declared sizes of every member. Throws
  // ExpansionRefused, or MemberUnreadable when a member's sizes cannot be
  // read.
  void check_declared(::zip* archive) const;

  // Reads member `index` piece by piece into `sink`, counting the bytes it
  // really yields; stops with ExpansionRefused as soon as a bound is passed
  // (`sink` has then received no byte beyond it). Returns the member's size.
  std::uint64_t read(::zip* archive, std::uint64_t index, const std::function<void(std::string_view)>& sink);

  std::uint64_t total() const { return total_; }

 private:
  std::uint64_t max_total_;
  std::uint64_t total_ = 0;
};

}  // namespace ombrix::services::zip_bounds
