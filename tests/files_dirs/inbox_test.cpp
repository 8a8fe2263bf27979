// CopyToInbox and LinkToInbox between the users of a dedicated datastore, and the listing of
// what one user linked to another.
#include "tests/files_dirs/dirs_fixture.h"

namespace tarnwell::test {
namespace {

using InboxTest = DirsTest;

TEST_F(InboxTest, FilesAndFoldersAreCopiedIntoTheRecipientsIncome) {
  Session alice = connect(u"alice", u"homes");
  const fs::path mine = homes_ / "alice";
  write_file(mine / "doc.txt", "document");
  fs::create_directories(mine / "proj/sub");
  write_file(mine / "proj/top.txt", "top");
  write_file(mine / "proj/sub/deep.txt", "deep");
  write_file(home_.path() / "secret.txt", "outside the datastore");
  fs::create_symlink(home_.path() / "secret.txt", mine / "proj/escape");
  fs::create_directory_symlink(home_.path(), mine / "proj/escape-folder");

  EXPECT_EQ(client::copy_to_inbox(*alice, alice.ds, u"\\doc.txt", u"bob").status, 0);
  EXPECT_EQ(read_file(homes_ / "bob/income/alice/doc.txt"), "document");
  // A second copy of the same name does not replace the first.
  write_file(mine / "doc.txt", "changed");
  EXPECT_EQ(client::copy_to_inbox(*alice, alice.ds, u"\\doc.txt", u"bob").status, 80);
  EXPECT_EQ(read_file(homes_ / "bob/income/alice/doc.txt"), "document");

  // A folder arrives whole as a subfolder, without what its symlinks point at.
  EXPECT_EQ(client::copy_to_inbox(*alice, alice.ds, u"\\proj", u"bob").status, 0);
  EXPECT_EQ(tree(homes_ / "bob/income/alice/proj"),
            (std::vector<std::string>{"sub", "sub/deep.txt", "top.txt"}));
  EXPECT_EQ(read_file(homes_ / "bob/income/alice/proj/sub/deep.txt"), "deep");
  // Sent again, it merges over the earlier copy.
  write_file(mine / "proj/top.txt", "top v2");
  EXPECT_EQ(client::copy_to_inbox(*alice, alice.ds, u"\\proj\\", u"bob").status, 0);
  EXPECT_EQ(read_file(homes_ / "bob/income/alice/proj/top.txt"), "top v2");

  EXPECT_EQ(client::copy_to_inbox(*alice, alice.ds, u"\\missing.txt", u"bob").status, 2);
  EXPECT_EQ(client::copy_to_inbox(*alice, alice.ds, u"\\..\\bob\\x", u"carol").status, 5);
  EXPECT_FALSE(fs::exists(homes_ / "carol/income/alice/x"));

  // Bob finds the copies in his own income folder.
  Session bob = connect(u"bob", u"homes");
  auto got = listed(bob, u"\\income\\alice\\");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{".", "..", "doc.txt", "proj"}));
}

TEST_F(InboxTest, InboxesNeedADedicatedWritableDatastoreAndAPlainRecipientName) {
  Session share = connect(u"alice", u"share");
  Session rohomes = connect(u"alice", u"rohomes");
  Session homes = connect(u"alice", u"homes");
  write_file(share_ / "a.txt", "a");
  write_file(home_.path() / "rohomes/alice/a.txt", "a");
  write_file(homes_ / "alice/a.txt", "a");
  const fs::path datastores[] = {share_, homes_, home_.path() / "rohomes"};
  auto everything = [&] {
    std::vector<std::string> all;
    for (const fs::path& folder : datastores) {
      for (auto& path : tree(folder)) all.push_back(folder.filename().string() + "/" + path);
    }
    return all;
  };
  const auto before = everything();

  struct Case {
    Session* s;
    std::u16string recipient;
    int32_t status;
  };
  const Case cases[] = {
      {&share, u"bob", -101},   {&rohomes, u"bob", 5},  {&homes, u"", 123},      {&homes, u".", 123},
      {&homes, u"..", 123},     {&homes, u"a\\b", 123}, {&homes, u"a/b", 123},   {&homes, u"..\\x", 123},
      {&homes, u"x\x01y", 123}, {&homes, u"\t", 123},   {&homes, u"a:b", 123},   {&homes, u"a*", 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.recipient));
    EXPECT_EQ(client::copy_to_inbox(**c.s, c.s->ds, u"\\a.txt", c.recipient).status, c.status);
    EXPECT_EQ(client::link_to_inbox(**c.s, c.s->ds, u"\\a.txt", c.recipient).status, c.status);
  }
  EXPECT_EQ(everything(), before);
}

TEST_F(InboxTest, LinkedFilesAreListedAsTheyWereWhenLinked) {
  Session alice = connect(u"alice", u"homes");
  const fs::path mine = homes_ / "alice";
  write_file(mine / "a.txt", std::string(10, 'a'));
  write_file(mine / "b.txt", std::string(20, 'b'));
  write_file(mine / "c.txt", std::string(30, 'c'));
  write_file(mine / "enc.bin", encrypted_image(std::string(512, 'e'), 512));
  fs::create_directory(mine / "folder");
  for (const char16_t* name : {u"\\a.txt", u"\\b.txt", u"\\c.txt", u"\\enc.bin"}) {
    ASSERT_EQ(client::link_to_inbox(*alice, alice.ds, name, u"bob").status, 0) << utf8(name);
  }
  EXPECT_TRUE(fs::is_directory(homes_ / "bob/LinkIncome/alice"));
  EXPECT_TRUE(fs::is_empty(homes_ / "bob/LinkIncome/alice"));
  EXPECT_EQ(client::link_to_inbox(*alice, alice.ds, u"\\a.txt", u"bob").status, 183);
  EXPECT_EQ(client::link_to_inbox(*alice, alice.ds, u"\\a.txt", u"carol").status, 0);  // another recipient
  EXPECT_EQ(client::link_to_inbox(*alice, alice.ds, u"\\folder", u"bob").status, 5);
  EXPECT_EQ(client::link_to_inbox(*alice, alice.ds, u"\\missing.txt", u"bob").status, 2);
  EXPECT_EQ(client::link_to_inbox(*alice, alice.ds, u"\\nofolder\\x.txt", u"bob").status, 3);
  write_file(mine / "a.txt", std::string(15, 'a'));  // links keep the size they were made with

  Session bob = connect(u"bob", u"homes");
  const std::vector<std::string> all = {"a.txt", "b.txt", "c.txt", "enc.bin"};
  for (const char16_t* folder : {u"\\LinkIncome\\alice\\", u"\\LinkIncome\\alice", u"\\linkincome\\ALICE\\"}) {
    SCOPED_TRACE(utf8(folder));
    // The pattern plays no part.
    auto listing = client::list_directory(*bob, bob.ds, folder, u"nothing-matches");
    ASSERT_TRUE(listing.ok());
    EXPECT_EQ(names(listing.value), all);
    auto entries = by_name(listing.value);
    EXPECT_EQ(entries["a.txt"].size, 10u);
    EXPECT_EQ(entries["c.txt"].size, 30u);
    EXPECT_EQ(entries["enc.bin"].size, 1024u);  // as linked: the header counts
    EXPECT_NE(entries["b.txt"].last_write_time, 0u);
  }
  EXPECT_EQ(listed(bob, u"\\LinkIncome\\alice\\", 2), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(listed(bob, u"\\LinkIncome\\alice\\", 0), (std::vector<std::string>{}));
  // Without a sender it is the folder itself; other users see nothing of bob's links.
  EXPECT_EQ(listed(bob, u"\\LinkIncome\\"), (std::vector<std::string>{".", "..", "alice"}));
  Session carol = connect(u"carol", u"homes");
  EXPECT_EQ(listed(carol, u"\\LinkIncome\\alice\\"), (std::vector<std::string>{"a.txt"}));
  Session dave = connect(u"dave", u"homes");
  EXPECT_TRUE(listed(dave, u"\\LinkIncome\\alice\\").empty());

  // Through the link bob reads alice's file, but may not delete it.
  auto opened = client::open_file(*bob, bob.ds, u"\\LinkIncome\\alice\\c.txt", client::kOpenExisting, 0, 0x80000000);
  ASSERT_TRUE(opened.ok()) << opened.status;
  auto read = client::read_file(*bob, bob.ds, opened.value, 0, 100);
  EXPECT_EQ(std::string(read.value.begin(), read.value.end()), std::string(30, 'c'));
  EXPECT_EQ(client::delete_file(*bob, bob.ds, u"\\LinkIncome\\alice\\c.txt").status, 5);
  EXPECT_TRUE(fs::exists(mine / "c.txt"));

  // A source that has gone ends the listing there, and its entry is dropped.
  fs::remove(mine / "b.txt");
  EXPECT_EQ(listed(bob, u"\\LinkIncome\\alice\\"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(listed(bob, u"\\LinkIncome\\alice\\"), (std::vector<std::string>{"a.txt", "c.txt", "enc.bin"}));
  // Once gone, the name may be linked anew.
  write_file(mine / "b.txt", "b");
  EXPECT_EQ(client::link_to_inbox(*alice, alice.ds, u"\\b.txt", u"bob").status, 0);
  EXPECT_EQ(listed(bob, u"\\LinkIncome\\alice\\"), (std::vector<std::string>{"a.txt", "c.txt", "enc.bin", "b.txt"}));
}

}  // namespace
}  // namespace tarnwell::test
