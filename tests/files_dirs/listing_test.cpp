// ListDirectory of folders: the entries and their fields, the pattern, the marker of encrypted
// folders, the logical size of encrypted files, read-only datastores, and the frame's limit.
#include "tests/files_dirs/dirs_fixture.h"

namespace tarnwell::test {
namespace {

using ListingTest = DirsTest;

// FILETIME of a Unix time.
uint64_t filetime(int64_t seconds) { return static_cast<uint64_t>(seconds) * 10000000 + 116444736000000000ULL; }

TEST_F(ListingTest, EntriesCarryAttributesTimesAndLogicalSizes) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t listed_size;
  };
  const Case cases[] = {
      {"a.txt", "abc", 3},
      {"plain.bin", std::string(2000, 'x'), 2000},
      // Physically 1,024 bytes: the header's 512 in front of 512 of content.
      {"enc.bin", encrypted_image(std::string(512, 'e'), 512), 512},
      {"exact.bin", encrypted_image("", 0), 0},  // 512 bytes: just probed
      // One byte short of a header: never taken for one.
      {"short.bin", encrypted_image("", 7).substr(0, 511), 511},
      // The listing's probe does not look at the folder flag.
      {"flagged.bin", encrypted_image(std::string(100, 'f'), 100, 1), 100},
  };
  for (const Case& c : cases) write_file(share_ / c.name, c.content);
  fs::create_directory(share_ / "sub");
  write_file(share_ / "sub/inner.txt", "inner");
  const auto written = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1577934245)));
  fs::last_write_time(share_ / "a.txt", written);

  Session s = connect(u"alice", u"share");
  auto listing = client::list_directory(*s, s.ds, u"\\");
  ASSERT_TRUE(listing.ok()) << listing.status;
  auto entries = by_name(listing.value);
  EXPECT_EQ(entries.size(), std::size(cases) + 3);  // and ".", "..", "sub"
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(entries.contains(c.name));
    EXPECT_EQ(entries[c.name].size, c.listed_size);
    EXPECT_FALSE(entries[c.name].is_directory());
    EXPECT_FALSE(entries[c.name].is_read_only());
  }
  EXPECT_EQ(entries["a.txt"].last_write_time, filetime(1577934245));
  EXPECT_NE(entries["a.txt"].creation_time, 0u);
  for (const char* folder : {".", "..", "sub"}) {
    SCOPED_TRACE(folder);
    ASSERT_TRUE(entries.contains(folder));
    EXPECT_TRUE(entries[folder].is_directory());
    EXPECT_EQ(entries[folder].size, 0u);
  }

  // The pattern is appended to the folder as it stands.
  struct PatternCase {
    std::u16string folder;
    std::u16string pattern;
    std::vector<std::string> expected;
  };
  const PatternCase patterns[] = {
      {u"\\", u"*.TXT", {"a.txt"}},
      {u"\\", u"?.txt", {"a.txt"}},
      {u"\\", u"sub\\*", {".", "..", "inner.txt"}},
      {u"\\sub\\", u"*", {".", "..", "inner.txt"}},
      {u"/sub/", u"*", {".", "..", "inner.txt"}},
      {u"\\sub", u"*", {"sub"}},  // no separator: names in the root that begin with "sub"
      {u"\\sub\\", u"", {}},
      {u"\\sub\\", u"none*", {}},
      {u"\\missing\\", u"*", {}},
      {u"\\..\\", u"*", {}},  // never above the root
  };
  for (const PatternCase& p : patterns) {
    SCOPED_TRACE(utf8(p.folder + u" + " + p.pattern));
    auto result = client::list_directory(*s, s.ds, p.folder, p.pattern);
    ASSERT_EQ(result.status, 0);
    auto got = names(result.value);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, p.expected);
  }

  // N = 0 is an empty listing, not an error.
  auto none = client::list_directory(*s, s.ds, u"\\", u"*", 0);
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(none.value.empty());
}

TEST_F(ListingTest, TheMarkerOfAnEncryptedFolderIsNeitherListedNorCounted) {
  fs::create_directory(share_ / "secret");
  write_file(share_ / "secret/x", "x");
  write_file(share_ / "secret/y", "y");
  Session s = connect(u"alice", u"share");
  ASSERT_TRUE(client::set_folder_encryption(*s, s.ds, u"\\secret", true, {}).ok());
  ASSERT_TRUE(fs::exists(share_ / "secret/.cfssec"));
  write_file(share_ / "secret/.CFSSEC", encrypted_image("", 0, 1));  // any case

  for (uint32_t max : {4u, 5u, 100u}) {
    SCOPED_TRACE(max);
    auto got = listed(s, u"\\secret\\", max);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{".", "..", "x", "y"}));
  }
  auto three = listed(s, u"\\secret\\", 3);
  EXPECT_EQ(three.size(), 3u);
  for (const auto& name : three) {
    EXPECT_NE(name, ".cfssec");
    EXPECT_NE(name, ".CFSSEC");
  }
}

TEST_F(ListingTest, EveryEntryOfAReadOnlyDatastoreIsReadOnly) {
  const fs::path ro = home_.path() / "ro";
  write_file(ro / "a.txt", "a");
  write_file(ro / "enc.bin", encrypted_image(std::string(600, 'e'), 600));
  fs::create_directory(ro / "sub");
  Session s = connect(u"alice", u"ro");
  auto listing = client::list_directory(*s, s.ds, u"\\");
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing.value.size(), 5u);
  for (const auto& entry : listing.value) {
    SCOPED_TRACE(utf8(entry.name));
    EXPECT_TRUE(entry.is_read_only());
  }
  EXPECT_EQ(by_name(listing.value)["enc.bin"].size, 600u);
  EXPECT_EQ(by_name(listing.value)["sub"].attributes & 0x10, 0x10u);
}

TEST_F(ListingTest, AListingIsCutToWhatOneFrameCarries) {
  constexpr size_t kFiles = 3760;
  fs::create_directory(share_ / "many");
  for (size_t i = 0; i < kFiles; ++i) write_file(share_ / "many" / ("f" + std::to_string(i)), "");
  Session s = connect(u"alice", u"share");
  for (uint32_t max : {0xFFFFFFFFu, 100000u, 3747u, 3746u, 10u}) {
    SCOPED_TRACE(max);
    auto result = client::list_directory(*s, s.ds, u"\\many\\", u"*", max);
    ASSERT_TRUE(result.ok()) << result.status << result.error;
    EXPECT_EQ(result.value.size(), std::min<size_t>(max, 3746));
  }
  // The connection is still in step after the largest reply.
  EXPECT_EQ(listed(s, u"\\", 1000).size(), 3u);
}

}  // namespace
}  // namespace tarnwell::test
