// A datastore root in a temporary folder, with helpers to lay out files beside the layer.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/files/files.h"
#include "tests/support/support.h"

namespace tarnwell::platform::files {

// Fixture that makes a "store" folder inside a temporary folder and opens a Root on it. Helpers
// read and write the host files directly, so tests can lay out and inspect state around the layer
// under test. open_ok opens through the root and records any failure.
class FileRoot : public testing::Test {
 protected:
  void SetUp() override {
    // The layer cannot run without openat2, so the fixture stops here when it is missing.
    ASSERT_TRUE(openat2_supported()) << "the file layer needs openat2 (Linux 5.6)";
    // Keeping the root one level down leaves room beside it for host files outside the store.
    root_dir_ = tmp_.path() / "store";
    std::filesystem::create_directory(root_dir_);
    open_at(root_dir_);
  }

  void open_at(const std::filesystem::path& dir) {
    // Drops any earlier root before opening the new one, so the fixture never holds two roots at
    // once.
    root_.reset();
    Status status = open_root(dir.string(), &root_);
    ASSERT_TRUE(status.ok()) << status.code();
  }

  std::filesystem::path at(const std::string& relative) const { return root_dir_ / relative; }
  void put(const std::string& relative, const std::string& data) const {
    // Creates the missing parent folders first, so any nested path can be written in one call.
    std::filesystem::create_directories(at(relative).parent_path());
    test::write_file(at(relative), data);
  }
  std::string get(const std::string& relative) const { return test::read_file(at(relative)); }

  // Returns null when the open fails, so callers check the result with ASSERT_TRUE before use.
  std::shared_ptr<OsFile> open_ok(const std::string& path, Disposition d) {
    std::shared_ptr<OsFile> file;
    Status status = root_->open(path, d, &file);
    EXPECT_TRUE(status.ok()) << path << ": " << status.code();
    return file;
  }

  // Declared before root_ so that root_ is destroyed first and the temporary folder is removed
  // only after that.
  test::TempDir tmp_;
  std::filesystem::path root_dir_;
  std::unique_ptr<Root> root_;
};

}  // namespace tarnwell::platform::files
