/*
 * Builds a ZIP archive as a forward-only stream, with sizes and CRCs written after each member's
 * data. StreamWriter returns headers and records as strings and counts offsets; the caller outputs
 * them, and the data between them, in the same order. For a member that order is begin_member, any
 * number of add_block or add_data calls, then end_member; finish comes last and writes the central
 * directory from the collected entries. deflate_block compresses pieces independently, and
 * planned_length runs the same writer without data to learn the archive's length.
 */
#include "services/zip_stream.hpp"

#include "platform/platform.hpp"

#include <zlib.h>

#include <ctime>
#include <stdexcept>

namespace ombrix::zip {

namespace {

// Record signatures. put32 writes the low byte first, so this one appears as 50 4B 03 04,
// beginning with "PK".
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kDataDescriptor = 0x08074b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kZip64End = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kEnd = 0x06054b50;
constexpr std::uint16_t kFlags = 0x0008 | 0x0800;  // data descriptor, UTF-8 name
constexpr std::uint16_t kVersion20 = 20;
constexpr std::uint16_t kVersion45 = 45;  // ZIP64
// The high byte names the host system; Unix makes readers take the upper half of the external
// attributes as a file mode.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint32_t k32 = 0xFFFFFFFFu;
constexpr std::uint16_t k16 = 0xFFFF;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v & k32));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// The raw Deflate stream's final block, fixed Huffman codes, empty:
// BFINAL=1, BTYPE=01, end-of-block code 0000000.
constexpr char kFinalBlock[2] = {0x03, 0x00};

}  // namespace

// Blocks from deflate_block end with a sync flush and are not marked final, so a member's stream
// needs this to end. The ten bits, three of header and seven of code, fill two bytes with padding.
std::string_view final_block() { return std::string_view(kFinalBlock, 2); }

// Starts a fresh zlib stream per call, so blocks can be compressed apart and then joined. The
// dictionary must be the plain bytes just before this block in the member, since matches may point
// back into it. Empty input gives no data and a CRC of 0.
DeflatedBlock deflate_block(std::string_view input, std::string_view dictionary, int level) {
  DeflatedBlock out;
  out.input_size = input.size();
  out.crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(input.data()), input.size()));
  if (input.empty()) return out;

  z_stream zs{};
  // Negative window bits ask for raw Deflate, as ZIP requires, without zlib's header and trailer;
  // 15 gives a 32 KiB window.
  if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate: initialisation impossible");
  // Deflate cannot refer back further than 32,768 bytes, so only the tail is of use.
  if (dictionary.size() > 32768) dictionary = dictionary.substr(dictionary.size() - 32768);
  if (!dictionary.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK) {
    deflateEnd(&zs);
    throw std::runtime_error("deflate: dictionnaire refusé");
  }
  // Room for the worst case and the sync marker; grown if ever short.
  out.data.resize(deflateBound(&zs, static_cast<uLong>(input.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  std::size_t produced = 0;
  for (;;) {
    // Set again on each turn, because the resize below may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data.data() + produced);
    zs.avail_out = static_cast<uInt>(out.data.size() - produced);
    int rc = deflate(&zs, Z_SYNC_FLUSH);
    produced = out.data.size() - zs.avail_out;
    // Z_BUF_ERROR only means that no progress was possible, for instance when the previous turn
    // filled the buffer exactly.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("deflate: erreur de compression");
    }
    // A full output buffer may hide pending bytes even when the input is used up, so the flush is
    // complete only with room left over.
    if (zs.avail_in == 0 && zs.avail_out != 0) break;
    out.data.resize(out.data.size() * 2);
  }
  deflateEnd(&zs);
  out.data.resize(produced);
  return out;
}

// Local time in two-second steps, with years counted from 1980; earlier years keep the default
// DosTime. 5 March 2024, 14:30:45 gives time 14<<11 | 30<<5 | 22 = 29,654 and date 44<<9 | 3<<5 |
// 5 = 22,629.
DosTime dos_time_from_unix(std::int64_t seconds) {
  const std::tm tm = platform::local_calendar(static_cast<std::time_t>(seconds));
  DosTime d;
  if (tm.tm_year < 80) return d;
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  d.date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return d;
}

std::string StreamWriter::begin_member(std::string_view name, std::uint64_t expected_size, DosTime when,
                                       Method method) {
  if (open_) throw std::logic_error("zip: member still open");
  if (name.size() > 0xFFFF) throw std::invalid_argument("zip: member name too long");
  Entry e;
  e.name = std::string(name);
  e.when = when;
  e.offset = offset_;
  // Decided now because the header leaves before the real size is known. An expected_size that is
  // too low makes end_member throw.
  e.zip64 = force_zip64_ || expected_size >= kZip64MemberThreshold;
  e.method = method;

  std::string h;
  put32(h, kLocalHeader);
  put16(h, e.zip64 ? kVersion45 : kVersion20);
  put16(h, kFlags);
  put16(h, static_cast<std::uint16_t>(method));
  put16(h, when.time);
  put16(h, when.date);
  put32(h, 0);                 // CRC: in the data descriptor
  put32(h, e.zip64 ? k32 : 0);  // sizes: in the data descriptor
  put32(h, e.zip64 ? k32 : 0);
  put16(h, static_cast<std::uint16_t>(name.size()));
  // The extra field below: 2 bytes of id, 2 of length and two 8-byte sizes. Its presence also
  // tells readers that the data descriptor has 8-byte sizes.
  put16(h, e.zip64 ? 20 : 0);
  h.append(name);
  if (e.zip64) {
    put16(h, 0x0001);
    put16(h, 16);
    put64(h, 0);
    put64(h, 0);
  }
  offset_ += h.size();
  entries_.push_back(std::move(e));
  open_ = true;
  return h;
}

namespace {

// The CRC of two runs one after the other, from theirs and the second's
// length, whatever the length: zlib's z_off_t is 32 bits on some systems.
// Combining is linear: combine(a, b, n) = combine(a, 0, n) ^ b, and a shift
// by n zero bytes is a shift by each part of n in turn.
std::uint32_t combine_crc(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
  // 2^30 fits a signed 32-bit z_off_t. A run of 2.5 GiB takes two shifts of 1 GiB, then 0.5 GiB
  // combined with the second CRC.
  constexpr std::uint64_t kStep = 1u << 30;
  uLong crc = first;
  for (; second_length > kStep; second_length -= kStep) crc = crc32_combine(crc, 0, static_cast<z_off_t>(kStep));
  return static_cast<std::uint32_t>(crc32_combine(crc, second, static_cast<z_off_t>(second_length)));
}

}  // namespace

void StreamWriter::add_block(const DeflatedBlock& block) { add_data(block.crc, block.data.size(), block.input_size); }

// Does the accounting only; the caller outputs the bytes. Calls must follow the data's order,
// because combining CRCs depends on it.
void StreamWriter::add_data(std::uint32_t crc, std::uint64_t written, std::uint64_t input_size) {
  if (!open_) throw std::logic_error("zip: no open member");
  Entry& e = entries_.back();
  e.crc = combine_crc(e.crc, crc, input_size);
  e.uncompressed += input_size;
  e.compressed += written;
  offset_ += written;
}

std::string StreamWriter::end_member() {
  if (!open_) throw std::logic_error("zip: no open member");
  Entry& e = entries_.back();
  std::string d;
  // Added even when no block came, so an empty deflated member is still a valid two-byte stream.
  if (e.method == Method::deflated) d = final_block();
  const std::size_t data_bytes = d.size();
  e.compressed += data_bytes;
  offset_ += data_bytes;
  // The local header has already promised 4-byte sizes, and it can no longer be changed.
  if (!e.zip64 && (e.compressed > k32 || e.uncompressed > k32))
    throw std::runtime_error("zip: membre plus grand que prévu");
  put32(d, kDataDescriptor);
  put32(d, e.crc);
  if (e.zip64) {
    put64(d, e.compressed);
    put64(d, e.uncompressed);
  } else {
    put32(d, static_cast<std::uint32_t>(e.compressed));
    put32(d, static_cast<std::uint32_t>(e.uncompressed));
  }
  // The final block was counted above as member data; this adds just the descriptor, 16 bytes, or
  // 24 with ZIP64.
  offset_ += d.size() - data_bytes;
  open_ = false;
  return d;
}

std::string StreamWriter::finish() {
  if (open_) throw std::logic_error("zip: member still open");
  const std::uint64_t cd_offset = offset_;
  std::string out;
  for (const Entry& e : entries_) {
    // Equality counts too: 0xFFFFFFFF in a 32-bit field means "see the ZIP64 field", so a size of
    // exactly that value cannot be written there.
    const bool big_sizes = e.zip64 || e.compressed >= k32 || e.uncompressed >= k32;
    const bool big_offset = force_zip64_ || e.offset >= k32;
    std::string extra;
    if (big_sizes || big_offset) {
      std::string fields;
      if (big_sizes) {
        // The format fixes this order and holds just the values whose 32-bit fields are saturated.
        // A small member at offset 5 GiB, without forced ZIP64, gets the offset alone: 8 bytes, 12
        // with id and length.
        put64(fields, e.uncompressed);
        put64(fields, e.compressed);
      }
      if (big_offset) put64(fields, e.offset);
      put16(extra, 0x0001);
      put16(extra, static_cast<std::uint16_t>(fields.size()));
      extra += fields;
    }
    put32(out, kCentralHeader);
    put16(out, kMadeByUnix | kVersion45);
    put16(out, e.zip64 || big_offset ? kVersion45 : kVersion20);
    put16(out, kFlags);
    put16(out, static_cast<std::uint16_t>(e.method));
    put16(out, e.when.time);
    put16(out, e.when.date);
    put32(out, e.crc);
    put32(out, big_sizes ? k32 : static_cast<std::uint32_t>(e.compressed));
    put32(out, big_sizes ? k32 : static_cast<std::uint32_t>(e.uncompressed));
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, static_cast<std::uint16_t>(extra.size()));
    put16(out, 0);  // comment
    put16(out, 0);  // disk
    put16(out, 0);  // internal attributes
    put32(out, 0100644u << 16);  // a regular file, rw-r--r--
    put32(out, big_offset ? k32 : static_cast<std::uint32_t>(e.offset));
    out += e.name;
    out += extra;
  }
  // Measured before the end records are appended to the same string.
  const std::uint64_t cd_size = out.size();
  const std::uint64_t count = entries_.size();
  const bool zip64_end = force_zip64_ || count >= k16 || cd_offset >= k32 || cd_size >= k32;
  if (zip64_end) {
    const std::uint64_t end64_offset = cd_offset + cd_size;
    put32(out, kZip64End);
    // The record's size after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
    put64(out, 44);
    put16(out, kMadeByUnix | kVersion45);
    put16(out, kVersion45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, cd_size);
    put64(out, cd_offset);
    // The locator gives the ZIP64 record's position, so a reader starting from the archive's end
    // can find it.
    put32(out, kZip64Locator);
    put32(out, 0);
    put64(out, end64_offset);
    put32(out, 1);
  }
  put32(out, kEnd);
  put16(out, 0);
  put16(out, 0);
  // When ZIP64 is used, the count, size and offset are all saturated here, which sends readers to
  // the record above.
  put16(out, zip64_end ? k16 : static_cast<std::uint16_t>(count));
  put16(out, zip64_end ? k16 : static_cast<std::uint16_t>(count));
  put32(out, zip64_end ? k32 : static_cast<std::uint32_t>(cd_size));
  put32(out, zip64_end ? k32 : static_cast<std::uint32_t>(cd_offset));
  put16(out, 0);
  offset_ += out.size();
  return out;
}

// Matches a real run only if that run uses the same names, methods, expected sizes and
// force_zip64. A deflated "a.txt" with 10 bytes written and no ZIP64 takes 35 + 10 + 2 + 16 + 51 +
// 22 = 136 bytes.
std::uint64_t planned_length(const std::vector<PlannedMember>& members, bool force_zip64) {
  // The writer itself, told the sizes without the bytes: its headers and
  // records depend on names, sizes and offsets only.
  StreamWriter writer(force_zip64);
  for (const PlannedMember& m : members) {
    writer.begin_member(m.name, m.expected_size, DosTime{}, m.method);
    // The CRC has a fixed width, so 0 will do. m.written must leave out the final block, which
    // end_member adds.
    writer.add_data(0, m.written, m.input_size);
    writer.end_member();
  }
  writer.finish();
  return writer.offset();
}

}  // namespace ombrix::zip
