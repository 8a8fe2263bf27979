// Folder listings: wildcard patterns, "." and "..", names Windows cannot hold, paging.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tests/platform_files/root_fixture.h"

namespace tarnwell::platform::files {
namespace {

namespace fs = std::filesystem;

// Sets up a folder with ordinary files, a subfolder, a symlink, a FIFO and two names that Windows
// cannot hold, then lists it through the root. The expected sets show that listings skip the
// symlink, the FIFO and both bad names, and that "." and ".." come first. Patterns are matched
// ignoring case, and a listing can be read in pages of a chosen size.
class FileListing : public FileRoot {
 protected:
  void SetUp() override {
    FileRoot::SetUp();
    put("dir/a.txt", "aaa");
    put("dir/B.TXT", "bb");
    put("dir/readme", "r");
    put("dir/sub/deep.txt", "deep");
    // A backslash is legal in a Linux name, so this entry exists on disk but is expected to stay
    // out of every listing.
    put("dir/bad\\name.txt", "windows cannot hold a backslash");
    put("dir/bad\xFF.txt", "nor malformed UTF-8");
    // The link points at a.txt, yet no listing shows link.txt, and listing it as a folder is
    // refused with 5.
    fs::create_symlink("a.txt", at("dir/link.txt"));
    // A FIFO named like a text file, which "*.txt" still does not return.
    ASSERT_EQ(::mkfifo(at("dir/pipe.txt").c_str(), 0600), 0);
  }

  // Lists the folder in one read of up to 1000 entries. If list fails, listing stays null, done
  // stays false, and the check on done fails as well.
  std::vector<FileInfo> list_all(const std::string& folder, const std::string& pattern) {
    std::unique_ptr<DirectoryListing> listing;
    Status status = root_->list(folder, pattern, &listing);
    EXPECT_TRUE(status.ok()) << status.code();
    std::vector<FileInfo> entries;
    bool done = false;
    if (listing) {
      EXPECT_TRUE(listing->read(1000, &entries, &done).ok());
    }
    EXPECT_TRUE(done);
    return entries;
  }

  static std::vector<std::string> names(const std::vector<FileInfo>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
};

TEST_F(FileListing, ListsDotsFirstThenWindowsNames) {
  // The leading and trailing slashes in "/dir/" are accepted as naming the same folder as "dir".
  auto entries = list_all("/dir/", "*");
  auto listed = names(entries);
  ASSERT_GE(listed.size(), 2u);
  EXPECT_EQ(listed[0], ".");
  EXPECT_EQ(listed[1], "..");
  std::set<std::string> rest(listed.begin() + 2, listed.end());
  // Only the order of the first two entries is fixed, so the rest are compared as a set.
  EXPECT_EQ(rest, (std::set<std::string>{"a.txt", "B.TXT", "readme", "sub"}));
  for (const auto& e : entries) {
    if (e.name == "." || e.name == ".." || e.name == "sub") {
      EXPECT_TRUE(e.is_directory()) << e.name;
      EXPECT_EQ(e.size, 0u) << e.name;
    }
    if (e.name == "a.txt") {
      EXPECT_EQ(e.size, 3u);
      // A plain regular file reports the archive attribute and no other.
      EXPECT_EQ(e.attributes, kAttrArchive);
      // A freshly written file must carry a FILETIME later than the Unix epoch.
      EXPECT_GT(e.last_write_time, kFiletimeUnixEpoch);
    }
  }
}

TEST_F(FileListing, AppliesThePatternIgnoringCase) {
  struct Case {
    const char* pattern;
    std::set<std::string> expect;
  };
  // "*." keeps the dot entries, the folder "sub" and "readme" because none of them has an
  // extension, while "nothing*" must give an empty result rather than an error.
  const Case table[] = {
      {"*.txt", {"a.txt", "B.TXT"}},
      {"*.*", {".", "..", "a.txt", "B.TXT", "readme", "sub"}},
      {"b.*", {"B.TXT"}},
      {"?.txt", {"a.txt", "B.TXT"}},
      {"*.", {".", "..", "readme", "sub"}},  // as "dir *." shows them
      {"readme", {"readme"}},
      {"nothing*", {}},
  };
  for (const auto& c : table) {
    auto listed = names(list_all("dir", c.pattern));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), c.expect) << c.pattern;
  }
}

// Six entries are visible (".", "..", "a.txt", "B.TXT", "readme", "sub"), so pages of at most 2
// need at least three reads.
TEST_F(FileListing, ServesPages) {
  std::unique_ptr<DirectoryListing> listing;
  ASSERT_TRUE(root_->list("dir", "*", &listing).ok());
  std::vector<FileInfo> all;
  bool done = false;
  int pages = 0;
  while (!done) {
    std::vector<FileInfo> page;
    ASSERT_TRUE(listing->read(2, &page, &done).ok());
    ASSERT_LE(page.size(), 2u);
    all.insert(all.end(), page.begin(), page.end());
    // Caps the loop so that a listing which never sets done fails the test instead of hanging.
    ASSERT_LT(++pages, 10);
  }
  EXPECT_EQ(all.size(), 6u);
  std::vector<FileInfo> empty;
  // A read of zero entries after the end still succeeds and adds nothing.
  ASSERT_TRUE(listing->read(0, &empty, &done).ok());
  EXPECT_TRUE(empty.empty());
}

TEST_F(FileListing, RefusesWhatIsNoFolder) {
  std::unique_ptr<DirectoryListing> listing;
  // 3 is the Win32 path-not-found code, returned both for a missing folder and for a path that is
  // a file.
  EXPECT_EQ(root_->list("missing", "*", &listing).code(), 3u);
  EXPECT_EQ(root_->list("dir/a.txt", "*", &listing).code(), 3u);
  // A symlink is refused with 5 (access denied) instead of being followed.
  EXPECT_EQ(root_->list("dir/link.txt", "*", &listing).code(), 5u);
  // None of the three failed calls set the out pointer.
  EXPECT_FALSE(listing);
  // The root lists its own "." and ".." and nothing about the folder above it.
  auto entries = list_all("", "*");
  ASSERT_GE(entries.size(), 2u);
  FileInfo root_info;
  ASSERT_TRUE(root_->stat("", &root_info).ok());
  EXPECT_EQ(entries[1].name, "..");
  // At the root, ".." carries the root's own id, so nothing about the parent folder on the host
  // leaks out.
  EXPECT_EQ(entries[1].id, root_info.id);
}

}  // namespace
}  // namespace tarnwell::platform::files
