// A ZIP container written front to back, for archives sent to a browser as
// they are made. libzip, which reads our archives, writes only to a file it
// can seek in; an event's media run to gigabytes and must neither sit in
// memory nor be copied to disk first, so the export writes its container
// itself, with no more of the format than it needs:
//
// - a member is Deflate (zlib's raw deflate) or stored as is (media that are
//   compressed already), its local header flagged with a data descriptor
//   (bit 3): the CRC and sizes follow the data, so a file is read once, as it
//   is sent;
// - the archive's length follows from its members' sizes alone
//   (planned_length), so that it can be announced before the first byte;
// - a member's data may be deflated in independent blocks, in parallel: each
//   block is primed with the 32 KiB that precede it and ends on a byte
//   boundary (a sync flush), and an empty final block closes the member's
//   stream, so the blocks simply follow one another;
// - ZIP64 records where a member may pass 4 GiB, where an offset passes
//   4 GiB, or past 65535 members;
// - names in UTF-8 (bit 11), one disk, no comments, no encryption.
//
// Pure functions and a byte counter: no I/O here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::zip {

// One block of a member's raw Deflate stream.
struct DeflatedBlock {
  std::string data;
  std::uint32_t crc = 0;        // CRC-32 of the input
  std::uint64_t input_size = 0;
};

// Deflates `input` as one block of a longer stream: `dictionary` holds the
// bytes that precede it in the member (only its last 32 KiB count). The
// block ends on a byte boundary and does not end the stream.
DeflatedBlock deflate_block(std::string_view input, std::string_view dictionary, int level);

// The raw Deflate stream's final block (empty): ends a member's data.
std::string_view final_block();

// Local time of a member as MS-DOS date and time.
struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = (1 << 5) | 1;  // 1980-01-01
};
DosTime dos_time_from_unix(std::int64_t seconds);

enum class Method : std::uint16_t { stored = 0, deflated = 8 };

class StreamWriter {
 public:
  // Members that may reach this many bytes get ZIP64 sizes: deflate grows
  // incompressible data a little, so the margin stays under 4 GiB.
  static constexpr std::uint64_t kZip64MemberThreshold = 0xF0000000u;

  // `force_zip64`: ZIP64 records for every member and for the end of the
  // archive, whatever the sizes (to test readers against them).
  explicit StreamWriter(bool force_zip64 = false) : force_zip64_(force_zip64) {}

  // The local header of the next member; `expected_size` is what the caller
  // knows of its length beforehand (a stored member's exact size).
  std::string begin_member(std::string_view name, std::uint64_t expected_size, DosTime when,
                           Method method = Method::deflated);
  // Accounts for a block of the current member (its bytes are sent by the
  // caller): a stored member's blocks hold its bytes as they are.
  void add_block(const DeflatedBlock& block);
  // Accounts for `written` bytes of the current member standing for
  // `input_size` bytes of content whose CRC-32 is `crc`.
  void add_data(std::uint32_t crc, std::uint64_t written, std::uint64_t input_size);
  // A deflated member's final block, and the data descriptor.
  std::string end_member();
  // The central directory and the end records.
  std::string finish();

  std::uint64_t offset() const { return offset_; }
  std::size_t members() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    DosTime when;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t offset = 0;
    bool zip64 = false;
    Method method = Method::deflated;
  };
  bool force_zip64_;
  bool open_ = false;
  std::uint64_t offset_ = 0;
  std::vector<Entry> entries_;
};

// A member as the plan knows it: its name, what begin_member is told, and
// the bytes its data takes in the archive (a deflated member's final block
// aside).
struct PlannedMember {
  std::string_view name;
  Method method = Method::deflated;
  std::uint64_t expected_size = 0;
  std::uint64_t written = 0;
  std::uint64_t input_size = 0;
};

// The exact length of the archive a StreamWriter writes for these members.
std::uint64_t planned_length(const std::vector<PlannedMember>& members, bool force_zip64);

}  // namespace ombrix::zip
