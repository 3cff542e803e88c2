/*
 * Limits how far a ZIP archive may expand, first by the sizes it declares and then by the bytes
 * its members yield. Callers run check_declared before extracting, then read each member through
 * the same Meter, whose running total carries over from one member to the next. Breaches and
 * libzip errors both leave as exceptions.
 */
#include "services/zip_bounds.hpp"

#include <zip.h>

#include <limits>
#include <memory>
#include <vector>

namespace ombrix::services::zip_bounds {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 16;

std::string mb_text(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

[[noreturn]] void too_large(std::uint64_t max_total) {
  throw ExpansionRefused("Archive refusée: son contenu décompressé dépasse " + mb_text(max_total));
}

[[noreturn]] void bomb(const std::string& name) {
  throw ExpansionRefused("Archive refusée: " + name + " se décompresse plus de " + std::to_string(MAX_RATIO) +
                         " fois (archive piégée)");
}

// What a member may expand to under the ratio.
std::uint64_t member_bound(std::uint64_t stored_bytes) {
  // Saturates instead of wrapping. 1 MiB stored may yield 100 MiB; 100 KiB would give under 10
  // MiB, so the 16 MiB floor applies.
  const std::uint64_t cap = std::numeric_limits<std::uint64_t>::max() / MAX_RATIO;
  const std::uint64_t by_ratio = stored_bytes > cap ? std::numeric_limits<std::uint64_t>::max() : stored_bytes * MAX_RATIO;
  return by_ratio > RATIO_FLOOR_BYTES ? by_ratio : RATIO_FLOOR_BYTES;
}

struct Stat {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t stored = 0;
};

Stat stat_of(zip_t* archive, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) throw MemberUnreadable(zip_strerror(archive));
  Stat out;
  out.name = (st.valid & ZIP_STAT_NAME) ? st.name : "?";
  out.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  // Without a stored size the ratio counts as 1; a missing expanded size counts as 0 here, which
  // leaves the limit to the bytes read.
  out.stored = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : out.size;
  return out;
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// An archive of 100 MiB may expand to 8 * 100 + 512 = 1,312 MiB. Sizes that would overflow give
// the largest value.
std::uint64_t restore_total_bound(std::uint64_t archive_bytes) {
  const std::uint64_t cap = (std::numeric_limits<std::uint64_t>::max() - RESTORE_EXPANSION_ALLOWANCE) /
                            RESTORE_EXPANSION_FACTOR;
  if (archive_bytes > cap) return std::numeric_limits<std::uint64_t>::max();
  return archive_bytes * RESTORE_EXPANSION_FACTOR + RESTORE_EXPANSION_ALLOWANCE;
}

void Meter::check_declared(::zip* archive) const {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) throw MemberUnreadable(zip_strerror(archive));
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const Stat st = stat_of(archive, static_cast<zip_uint64_t>(i));
    if (st.size > member_bound(st.stored)) bomb(st.name);
    // total never exceeds max_total_, so this subtraction cannot wrap, whereas adding st.size
    // first could.
    if (st.size > max_total_ - total) too_large(max_total_);
    total += st.size;
  }
}

std::uint64_t Meter::read(::zip* archive, std::uint64_t index, const std::function<void(std::string_view)>& sink) {
  const Stat st = stat_of(archive, index);
  const std::uint64_t bound = member_bound(st.stored);
  std::unique_ptr<zip_file_t, FileCloser> in(zip_fopen_index(archive, index, 0));
  if (!in) throw MemberUnreadable(zip_strerror(archive));
  std::vector<char> piece(kPiece);
  std::uint64_t yielded = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), piece.data(), piece.size());
    // An error can surface after earlier pieces have reached the sink, so its output is complete
    // only once read returns.
    if (n < 0) throw MemberUnreadable(zip_file_strerror(in.get()));
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    // Both tests come before the counters and the sink, so a refused piece is neither counted nor
    // delivered.
    if (got > bound - yielded) bomb(st.name);
    if (got > max_total_ - total_) too_large(max_total_);
    yielded += got;
    total_ += got;
    sink(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  return yielded;
}

}  // namespace ombrix::services::zip_bounds
