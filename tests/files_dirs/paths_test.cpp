// CreateDirectory, RemoveDirectory and DeleteFile (with the conflict check of open files), the
// read-only rule, and requests whose payload does not hold what its layout promises.
#include "tests/files_dirs/dirs_fixture.h"

namespace tarnwell::test {
namespace {

using PathsTest = DirsTest;

// The desired-access mask for open_file; a handle opened with it blocks other deletes of the file,
// as the held.txt cases show.
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kAppendData = 0x4;  // a handle with this right does not stand in a delete's way

// The steps run in order on one connection and build on each other: the second create of \docs
// gets 183 only because the first made it, and removing \docs gets 145 while \docs\inner still
// exists.
TEST_F(PathsTest, FoldersAreCreatedAndRemoved) {
  write_file(share_ / "file.txt", "f");
  Session s = connect(u"alice", u"share");
  struct Step {
    bool create;
    std::u16string path;
    int32_t status;
  };
  const Step steps[] = {
      {true, u"\\docs", 0},         {true, u"\\docs", 183},        {true, u"/docs/inner", 0},
      {true, u"\\none\\x", 3},      {true, u"\\..\\out", 5},       {false, u"\\docs", 145},
      {false, u"\\file.txt", 267},  {false, u"\\docs\\inner", 0},  {false, u"\\docs", 0},
      {false, u"\\docs", 2},        {false, u"\\", 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(utf8(step.path) + (step.create ? " create" : " remove"));
    auto result = step.create ? client::create_directory(*s, s.ds, step.path)
                              : client::remove_directory(*s, s.ds, step.path);
    // A client-side error stops the test at once, while a wrong status is recorded and the
    // remaining steps still run.
    ASSERT_TRUE(result.error.empty()) << result.error;
    EXPECT_EQ(result.status, step.status);
  }
  // After the steps both folders are gone, "\..\out" made nothing above the root, and the failed
  // remove left file.txt in place.
  EXPECT_FALSE(fs::exists(share_ / "docs"));
  EXPECT_FALSE(fs::exists(home_.path() / "out"));
  EXPECT_TRUE(fs::exists(share_ / "file.txt"));
}

// The owner holds held.txt with read access and tolerant.txt with append access only, while a
// second user attempts the deletes.
TEST_F(PathsTest, ADeleteYieldsToOtherHandlesButNotToTheCallersOwn) {
  for (const char* name : {"held.txt", "tolerant.txt", "free.txt"}) write_file(share_ / name, name);
  fs::create_directory(share_ / "folder");
  Session owner = connect(u"alice", u"share");
  Session other = connect(u"bob", u"share");
  auto held = client::open_file(*owner, owner.ds, u"\\held.txt", client::kOpenExisting, 0, kGenericRead);
  ASSERT_TRUE(held.ok());
  auto tolerant = client::open_file(*owner, owner.ds, u"\\tolerant.txt", client::kOpenExisting, 0, kAppendData);
  ASSERT_TRUE(tolerant.ok());

  struct Case {
    Session* who;
    std::u16string path;
    uint64_t exempt;
    bool check_only;
    int32_t status;
    bool still_there;
  };
  // The cases share state and run in order: free.txt survives its check-only case, is removed by
  // the later delete, and the third attempt then gets 2; held.txt yields only when the owner names
  // held.value as exempt, and only the real delete removes it.
  const Case cases[] = {
      {&other, u"\\free.txt", 0, true, 0, true},  // could be deleted, and is not
      {&other, u"\\held.txt", 0, true, 5, true},
      {&other, u"\\held.txt", 0, false, 5, true},
      {&owner, u"\\held.txt", 0, false, 5, true},  // the owner too, unless it names its handle
      {&owner, u"\\held.txt", held.value, true, 0, true},
      {&owner, u"\\held.txt", held.value, false, 0, false},
      {&other, u"\\tolerant.txt", 0, false, 0, false},
      {&other, u"\\free.txt", 0, false, 0, false},
      {&other, u"\\free.txt", 0, false, 2, false},
      {&other, u"\\folder", 0, false, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.path) + (c.check_only ? " check" : " delete") + " exempt " + std::to_string(c.exempt));
    auto result = client::delete_file(**c.who, c.who->ds, c.path, c.exempt, c.check_only);
    ASSERT_TRUE(result.error.empty());
    EXPECT_EQ(result.status, c.status);
    // substr(1) drops the leading backslash, so "\held.txt" maps to share_/held.txt; this works
    // because every path here is one level deep.
    EXPECT_EQ(fs::exists(share_ / utf8(c.path.substr(1))), c.still_there);
  }
  // The handle of a deleted file still reads what it held.
  auto read = client::read_file(*owner, owner.ds, held.value, 0, 100);
  // The file was deleted through the owner's exempt handle, yet reading that handle still returns
  // "held.txt", the content written at the start.
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(read.value.begin(), read.value.end()), "held.txt");
}

// Every change is refused with the same status, the check-only delete included, and the tree stays
// as it was.
TEST_F(PathsTest, AReadOnlyDatastoreRefusesEveryChange) {
  const fs::path ro = home_.path() / "ro";
  write_file(ro / "a.txt", "a");
  fs::create_directory(ro / "empty");
  Session s = connect(u"alice", u"ro");
  EXPECT_EQ(client::create_directory(*s, s.ds, u"\\new").status, 5);
  EXPECT_EQ(client::remove_directory(*s, s.ds, u"\\empty").status, 5);
  EXPECT_EQ(client::delete_file(*s, s.ds, u"\\a.txt").status, 5);
  EXPECT_EQ(client::delete_file(*s, s.ds, u"\\a.txt", 0, true).status, 5);
  EXPECT_EQ(tree(ro), (std::vector<std::string>{"a.txt", "empty"}));
}

// Each payload goes out through raw_status, so no client helper can frame or repair it.
TEST_F(PathsTest, PayloadsShorterThanTheirLayoutAreRefused) {
  Session share = connect(u"alice", u"share");
  Session homes = connect(u"alice", u"homes");
  const std::u16string folder_field(259, u'a');  // fills all 520 bytes without a NUL
  struct Case {
    const char* what;
    Session* s;
    int32_t type;
    std::vector<uint8_t> payload;
  };
  // By these cases, a list payload is a u32 count followed by a 520-byte folder field at offsets 4
  // to 524, then the pattern; padding to 523 stops one byte short. Copy and link take a 512-byte
  // source field before the recipient. Delete starts with a u64 and a u32 before its path.
  const Case cases[] = {
      {"list: empty", &share, 17, {}},
      {"list: short of the pattern", &share, 17, Payload().u32(10).text(u"\\").to(523).bytes},
      {"list: pattern missing", &share, 17, Payload().u32(10).text(u"\\").to(524).bytes},
      {"list: pattern unterminated", &share, 17, Payload().u32(10).text(u"\\").to(524).text(u"*", false).bytes},
      {"list: folder unterminated", &share, 17, Payload().u32(10).text(folder_field + u"a", false).text(u"*").bytes},
      {"mkdir: empty", &share, 23, {}},
      {"mkdir: unterminated", &share, 23, Payload().text(u"\\x", false).bytes},
      {"rmdir: unterminated", &share, 24, Payload().text(u"\\x", false).bytes},
      {"delete: short", &share, 25, Payload().u64(0).bytes},
      {"delete: unterminated", &share, 25, Payload().u64(0).u32(0).text(u"\\x", false).bytes},
      {"copy: short", &homes, 50, Payload().text(u"\\a").bytes},
      {"copy: source unterminated", &homes, 50, Payload().text(std::u16string(256, u'a'), false).text(u"bob").bytes},
      {"copy: recipient unterminated", &homes, 50, Payload().text(u"\\a").to(512).text(u"bob", false).bytes},
      {"link: short", &homes, 51, Payload().text(u"\\a").to(511).bytes},
      {"link: recipient missing", &homes, 51, Payload().text(u"\\a").to(512).bytes},
  };
  // Every kind of truncation, from empty to one missing NUL, gets the same status 87.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raw_status(*c.s, c.type, c.payload), 87);
  }
  // The folder field is bounded even when the payload goes on: a NUL later does not count.
  EXPECT_TRUE(client::list_directory(*share, share.ds, u"\\").ok());
  // The refused mkdir and delete payloads left nothing behind in the shared datastore.
  EXPECT_TRUE(tree(share_).empty());
}

}  // namespace
}  // namespace tarnwell::test
