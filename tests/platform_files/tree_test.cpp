// The usage walk (quota) and the recursive copy (inboxes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/platform_files/root_fixture.h"

namespace tarnwell::platform::files {
namespace {

namespace fs = std::filesystem;

// Checks the usage walk, which totals file sizes under a folder, and the recursive copy. The walk
// counts apparent sizes, sparse ones included, along with dot-files, and it follows no symlink,
// whether to a file, a folder inside, or a folder outside the root. It must succeed with
// consistent totals while another thread creates and removes folders. The copy skips symlinks,
// keeps attributes and write times, and merges a folder over an earlier copy. It refuses an
// existing single file and a copy onto itself, and it stops a copy into its own subtree at the
// point where it started.
TEST_F(FileRoot, UsageCountsWholeSizesAndFollowsNoSymlink) {
  constexpr uint64_t kSparse = (uint64_t{5} << 30) + 7;  // above 4 GiB, nearly no blocks
  put("ann/notes.txt", std::string(100, 'n'));
  put("ann/deep/er/more.bin", std::string(4000, 'm'));
  put("ann/.cfssec", std::string(512, 'h'));
  fs::create_directory(at("ann/empty"));
  {
    int fd = ::open(at("ann/sparse.img").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate makes a sparse file, so the expected total shows that usage adds
    // sizes, not allocated blocks.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSparse)), 0);
    ::close(fd);
  }
  fs::create_directories(tmp_.path() / "elsewhere");
  test::write_file(tmp_.path() / "elsewhere" / "big.bin", std::string(10000, 'x'));
  // The three symlinks would add 10000, 4000 and 100 bytes if followed, but the expected total
  // leaves them out.
  fs::create_directory_symlink(tmp_.path() / "elsewhere", at("ann/link_out"));
  fs::create_directory_symlink("deep", at("ann/link_in"));
  fs::create_symlink("notes.txt", at("ann/notes_again.txt"));

  uint64_t bytes = 0;
  ASSERT_TRUE(root_->usage("/ann", &bytes).ok());
  // The total is kSparse + 100 + 4000 + 512, with the empty folder adding nothing.
  EXPECT_EQ(bytes, kSparse + 100 + 4000 + 512);
  ASSERT_TRUE(root_->usage("ann/deep/", &bytes).ok());
  EXPECT_EQ(bytes, 4000u);
  // A missing folder gives 3, and bytes is still set to 0.
  EXPECT_EQ(root_->usage("nobody", &bytes).code(), 3u);
  EXPECT_EQ(bytes, 0u);
}

// Folders appear and vanish while the walk runs: it never fails or counts what is not there.
TEST_F(FileRoot, UsageSurvivesFoldersVanishing) {
  put("ann/steady.txt", std::string(10, 's'));
  std::atomic<bool> stop{false};
  // Three trees in turn each hold one 5-byte file, so the walk may see from none to all three of
  // them.
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      fs::path tree = at("ann/churn" + std::to_string(i % 3));
      std::error_code ec;
      fs::create_directories(tree / "a" / "b", ec);
      test::write_file(tree / "a" / "b" / "f.txt", "12345");
      fs::remove_all(tree, ec);
    }
  });
  for (int round = 0; round < 200; ++round) {
    uint64_t bytes = 0;
    ASSERT_TRUE(root_->usage("ann", &bytes).ok());
    EXPECT_GE(bytes, 10u);
    // The walk must see the steady 10 bytes and at most 15 bytes from the churn, never a failure.
    EXPECT_LE(bytes, 10u + 3 * 5);
  }
  stop = true;
  // Joins before the fixture removes the folder, so the thread does not outlive it.
  churn.join();
}

TEST_F(FileRoot, CopiesAFolderIntoAnInbox) {
  put("bob/project/a.txt", "alpha");
  put("bob/project/sub/b.txt", "beta");
  fs::create_directory(at("bob/project/empty"));
  fs::create_symlink("/etc/passwd", at("bob/project/passwd"));
  fs::create_directory_symlink("/etc", at("bob/project/etc"));
  ASSERT_TRUE(root_->set_attributes("bob/project/a.txt", kAttrReadOnly | kAttrHidden).ok());
  ASSERT_TRUE(root_->create_directory("ann").ok());
  ASSERT_TRUE(root_->create_directory("ann/income").ok());
  // Each level of the target's parent is created first, as the copy needs it to exist.
  ASSERT_TRUE(root_->create_directory("ann/income/bob").ok());

  ASSERT_TRUE(
      root_->copy("bob/project", "ann/income/bob/project", CopyMode::kReplaceExisting).ok());
  EXPECT_EQ(get("ann/income/bob/project/a.txt"), "alpha");
  EXPECT_EQ(get("ann/income/bob/project/sub/b.txt"), "beta");
  EXPECT_TRUE(fs::is_directory(at("ann/income/bob/project/empty")));
  // symlink_status checks the link itself, so the copy must have left out both the file link and
  // the folder link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("ann/income/bob/project/passwd"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("ann/income/bob/project/etc"))));
  FileInfo source;
  FileInfo copied;
  ASSERT_TRUE(root_->stat("bob/project/a.txt", &source).ok());
  ASSERT_TRUE(root_->stat("ann/income/bob/project/a.txt", &copied).ok());
  // The read-only and hidden attributes and the write time come across with the content.
  EXPECT_EQ(copied.attributes, kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(copied.last_write_time, source.last_write_time);

  // Sent again: a folder merges over the earlier copy; a single file is refused with 80.
  put("bob/project/sub/b.txt", "beta 2");
  ASSERT_TRUE(
      root_->copy("bob/project", "ann/income/bob/project", CopyMode::kReplaceExisting).ok());
  EXPECT_EQ(get("ann/income/bob/project/sub/b.txt"), "beta 2");
  ASSERT_TRUE(
      root_->copy("bob/project/sub/b.txt", "ann/income/bob/b.txt", CopyMode::kFailIfExists).ok());
  EXPECT_EQ(
      root_->copy("bob/project/sub/b.txt", "ann/income/bob/b.txt", CopyMode::kFailIfExists).code(),
      80u);
  // A missing source gives 2, and a target whose parent folder is missing gives 3.
  EXPECT_EQ(root_->copy("bob/nothing.txt", "ann/income/bob/n.txt", CopyMode::kFailIfExists).code(),
            2u);
  EXPECT_EQ(
      root_->copy("bob/project/a.txt", "carol/income/bob/a.txt", CopyMode::kFailIfExists).code(),
      3u);
}

TEST_F(FileRoot, CopyIntoItselfEnds) {
  put("tree/one.txt", "1");
  put("tree/inner/two.txt", "2");
  // The target lies inside the source, yet the copy stops: copy/inner holds two.txt but no nested
  // copy.
  ASSERT_TRUE(root_->copy("tree", "tree/inner/copy", CopyMode::kReplaceExisting).ok());
  EXPECT_EQ(get("tree/inner/copy/one.txt"), "1");
  EXPECT_EQ(get("tree/inner/copy/inner/two.txt"), "2");
  EXPECT_FALSE(fs::exists(at("tree/inner/copy/inner/copy")));
  // Copying a folder or file onto itself is refused with 80, and the file keeps its content.
  EXPECT_EQ(root_->copy("tree", "/tree/", CopyMode::kReplaceExisting).code(), 80u);
  EXPECT_EQ(root_->copy("tree/one.txt", "tree/one.txt", CopyMode::kReplaceExisting).code(), 80u);
  EXPECT_EQ(get("tree/one.txt"), "1");
}

}  // namespace
}  // namespace tarnwell::platform::files
