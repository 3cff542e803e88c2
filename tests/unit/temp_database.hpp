// A real, empty event database (the SQLite file with every table) in a fresh
// temporary folder, removed afterwards.
#pragma once

#include "db/database.hpp"
#include "db/schema.hpp"
#include "db/settings_store.hpp"
#include "platform/files.hpp"
#include "platform/path_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace ombrix::test_support {

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("ombrix-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    platform::remove_tree(path_, ec);  // paths of any length below it
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `link` a symbolic link to `target`; false where the system does not
// let this user make one (Windows outside its developer mode) or makes none.
inline bool make_link(const std::filesystem::path& target, const std::filesystem::path& link, bool folder = false) {
  std::error_code ec;
  platform::create_symbolic_link(target, link, folder, ec);
  EXPECT_TRUE(!ec || ec == std::errc::permission_denied || ec == std::errc::function_not_supported) << ec.message();
  return !ec;
}

class TempDatabase {
 public:
  TempDatabase() : engine_(std::make_unique<db::Engine>(platform::path_to_utf8(folder_.path() / "ombrix.db"))) {
    db::init_db(*engine_);
  }
  db::Engine& engine() { return *engine_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Stores the given settings rows and commits.
  void store(const std::map<std::string, std::string>& rows) {
    db::DbSession s = engine_->session();
    for (const auto& [key, value] : rows) settings_store::_update_setting(s, key, value);
    s.commit();
  }

 private:
  TempFolder folder_;  // outlives the engine
  std::unique_ptr<db::Engine> engine_;
};

}  // namespace ombrix::test_support
