// ZIP archives for the seeds of the archive readers' fuzz targets, written by
// the server's own archive writer (as an export would write them).
#pragma once

#include "services/zip_stream.hpp"

#include <string>
#include <utility>
#include <vector>

inline std::string fuzz_zip(const std::vector<std::pair<std::string, std::string>>& members, bool zip64 = false) {
  ombrix::zip::StreamWriter writer(zip64);
  std::string out;
  for (const auto& [name, data] : members) {
    out += writer.begin_member(name, data.size(), ombrix::zip::DosTime{});
    if (!data.empty()) {
      const auto block = ombrix::zip::deflate_block(data, {}, 6);
      writer.add_block(block);
      out += block.data;
    }
    out += writer.end_member();
  }
  out += writer.finish();
  return out;
}
