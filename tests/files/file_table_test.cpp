// The open-file table and the link list of a datastore: handles and their owners, the delete
// conflict, the cleanup when a connection ends, link entries and their redirection.
#include "server/files/file_table.h"

#include <thread>

#include "tests/files/files_fixture.h"

namespace tarnwell::files::test {
namespace {

namespace win32 = platform::files::win32;

// FileTableTest adds nothing to FilesTest, so each test starts from a fresh share datastore, file
// server and dispatcher built by FilesTest::SetUp.
class FileTableTest : public FilesTest {};

// Two opens of the same file must yield two distinct handles, and closing one must leave the other
// usable.
TEST_F(FileTableTest, HandlesAreFreshIdentitiesValidUntilClosed) {
  put("a.txt", "abc");
  auto ann = connect();
  const uint64_t h1 = open_ok(*ann, u"\\a.txt");
  const uint64_t h2 = open_ok(*ann, u"\\a.txt");
  EXPECT_NE(h1, 0u);
  EXPECT_NE(h1, h2);
  // Handles must fit in 53 bits; only h1 is checked against the bound.
  EXPECT_LT(h1, uint64_t{1} << 53);
  EXPECT_TRUE(table().FindHandle(h1));
  // Zero is never a valid handle: both FindHandle and GetOsHandle report nothing for it, which is
  // why Reply::handle can use 0 for "no handle".
  EXPECT_FALSE(table().FindHandle(0));
  EXPECT_FALSE(table().GetOsHandle(0));

  EXPECT_EQ(close(*ann, h1).status, 0);
  EXPECT_FALSE(table().FindHandle(h1));
  // Once closed, a handle makes table operations fail instead of acting on a freed entry:
  // SetLogicalSize returns -1 and GetEncryption reports not encrypted.
  EXPECT_EQ(table().SetLogicalSize(h1, 5), -1);
  EXPECT_FALSE(table().GetEncryption(h1).encrypted);
  EXPECT_TRUE(table().FindHandle(h2));
}

// A handle is looked up only in the table of the datastore named by the request header, so ann's
// handle from the share sent with the other datastore's identity fails with status 6 and stays
// open in its own table.
TEST_F(FileTableTest, AHandleOfOneDatastoreIsNotValidInAnother) {
  std::filesystem::create_directory(tmp_.path() / "other");
  put("a.txt", "abc");
  auto other = add_datastore((tmp_.path() / "other").string(), false, false);
  auto ann = connect();
  // ann is mounted on the other datastore too, since the fixture's dispatcher is set to require a
  // mount for a request's datastore.
  mount(*ann, *other, 0);
  const uint64_t h = open_ok(*ann, u"\\a.txt");
  // Same payload as the fixture's read helper: handle, offset 0, length 3.
  Reply r = send(*ann, 20, Payload().u64(h).u64(0).u32(3).bytes(), other.get());
  EXPECT_EQ(r.status, 6);
  EXPECT_TRUE(table().FindHandle(h));
}

// FindDeleteConflict(path, own handle) gives kAccessDenied when some other open handle on that
// path was opened without bit 0x4 in its access word, and 0 otherwise.
TEST_F(FileTableTest, DeleteConflictComesFromOtherHandlesWithoutBit4) {
  put("a.txt", "abc");
  auto ann = connect();
  // Opened with bit 0x4 in the access word: no conflict from this one.
  Reply tolerant = open(*ann, u"\\a.txt", 3, 0, 0x4);
  ASSERT_EQ(tolerant.status, 0);
  // Only the tolerant handle is open here, so there is no conflict yet.
  EXPECT_EQ(table().FindDeleteConflict("/a.txt", 0), 0u);
  // open_ok asks for read and write access without bit 0x4, so this handle does conflict.
  const uint64_t h = open_ok(*ann, u"\\a.txt");
  EXPECT_EQ(table().FindDeleteConflict("/a.txt", 0), win32::kAccessDenied);
  EXPECT_EQ(table().FindDeleteConflict("/A.txt", 0), win32::kAccessDenied);  // paths compare ignoring case
  EXPECT_EQ(table().FindDeleteConflict("/a.txt", h), 0u);                    // the client's own handle
  EXPECT_EQ(table().FindDeleteConflict("/b.txt", 0), 0u);

  // The conflict follows the file when it is renamed.
  ASSERT_EQ(rename(*ann, h, u"\\b.txt").status, 0);
  // The table keeps the handle's path up to date across a rename done through that handle: the
  // conflict moves from /a.txt to /b.txt.
  EXPECT_EQ(table().FindDeleteConflict("/b.txt", 0), win32::kAccessDenied);
  EXPECT_EQ(table().FindDeleteConflict("/a.txt", 0), 0u);
}

// RemoveClient closes the handles opened by that client's row and no others; bob's handle on the
// same file keeps working.
TEST_F(FileTableTest, DroppedConnectionClosesOnlyItsOwnHandlesInWhatItMounted) {
  put("a.txt", "abc");
  auto ann = connect(u"ann");
  auto bob = connect(u"bob");
  const uint64_t ann_handle = open_ok(*ann, u"\\a.txt");
  const uint64_t bob_handle = open_ok(*bob, u"\\a.txt");

  // What the engine does when ann's connection ends.
  ASSERT_EQ(server_.RemoveClient(ann->row->identity()), 0);
  EXPECT_FALSE(table().FindHandle(ann_handle));
  EXPECT_TRUE(table().FindHandle(bob_handle));
  // The read through bob's handle still returns all three bytes of the file.
  EXPECT_EQ(read(*bob, bob_handle, 0, 3).text(), "abc");
}

// The connection is built by hand so that its mount lives only in its own state, with no NoteMount
// on the server's row; opening a file must still tie the handle to the row, so that RemoveClient
// closes it.
TEST_F(FileTableTest, OpenNotesTheDatastoreSoThatItsFilesCloseWithTheConnection) {
  put("a.txt", "abc");
  auto ann = std::make_unique<Connection>();
  ann->state.connection_id = 77;
  // Connection id 77 is outside the range connect() hands out, which starts at 1001.
  ann->row = server_.AddClient(AddressRecord{}, 77);
  ann->state.client_row = ann->row;
  ann->state.mounts[datastore_->identity()].access_level = 0;  // mounted without a row note
  const uint64_t h = open_ok(*ann, u"\\a.txt");
  ASSERT_EQ(server_.RemoveClient(ann->row->identity()), 0);
  EXPECT_FALSE(table().FindHandle(h));
}

TEST_F(FileTableTest, CloseWhileAnotherConnectionReadsNeverPullsTheFile) {
  // 1 MiB of varying bytes; the eight 4096-byte reads below cover only its first 32 KiB.
  const std::string data = pattern(1 << 20);
  put("big.bin", data);
  auto ann = connect(u"ann");
  auto bob = connect(u"bob");
  // Requests of different connections run at once; bob's reads must get ann's file's bytes or
  // an invalid handle, never another file's.
  put("other.bin", std::string(1 << 20, 'z'));
  // Each round opens big.bin anew, so every reader thread works on a handle of its own round.
  for (int round = 0; round < 20; ++round) {
    const uint64_t h = open_ok(*ann, u"\\big.bin");
    std::thread reader([&] {
      for (int i = 0; i < 8; ++i) {
        // The reads go through bob's connection with ann's handle; handles may be used across
        // connections, as the daemon test of a dropped connection also shows.
        Reply r = read(*bob, h, 4096 * i, 4096);
        if (r.status == 0) {
          // A failing ASSERT inside the lambda returns only from the lambda, ending this thread's
          // reads for the round.
          ASSERT_EQ(r.text(), data.substr(4096 * i, 4096));
        } else {
          ASSERT_EQ(r.status, 6);
        }
      }
    });
    EXPECT_EQ(close(*ann, h).status, 0);
    const uint64_t other = open_ok(*ann, u"\\other.bin");
    // The lambda captures h and data by reference and h is local to this round, so the join must
    // come before the round ends.
    reader.join();
    EXPECT_EQ(close(*ann, other).status, 0);
  }
}

// AddLinkEntry refuses an entry whose sender, recipient and file name all match an existing one
// ignoring case (kAlreadyExists); a different sender or recipient with the same file name is
// accepted.
TEST_F(FileTableTest, LinkEntriesAreUniquePerNameSenderAndRecipient) {
  auto entry = [](std::u16string sender, std::u16string recipient, std::u16string name, std::string source) {
    LinkEntry e;
    e.sender = std::move(sender);
    e.recipient = std::move(recipient);
    e.file_name = std::move(name);
    e.source = std::move(source);
    return e;
  };
  put("bob/report.doc", "R");
  put("carl/report.doc", "C");
  FileTable& t = table();
  EXPECT_EQ(t.AddLinkEntry(entry(u"bob", u"ann", u"report.doc", "/bob/report.doc")), 0u);
  // Differs from the first entry only in the case of sender and file name, so it counts as a
  // duplicate.
  EXPECT_EQ(t.AddLinkEntry(entry(u"BOB", u"ann", u"Report.doc", "/bob/report.doc")), win32::kAlreadyExists);
  EXPECT_EQ(t.AddLinkEntry(entry(u"carl", u"ann", u"report.doc", "/carl/report.doc")), 0u);
  EXPECT_EQ(t.AddLinkEntry(entry(u"bob", u"dave", u"report.doc", "/bob/report.doc")), 0u);
  // CountLinkEntries counts per sender and recipient pair, so bob's entry for dave is not counted
  // here.
  EXPECT_EQ(t.CountLinkEntries(u"bob", u"ann"), 1u);
  EXPECT_EQ(t.CountLinkEntries(u"carl", u"ann"), 1u);

  // carl's source goes; his entry (and only his: bob's has the same file name) is dropped when
  // the walk meets it.
  std::filesystem::remove(at("carl/report.doc"));
  // Starting a walk with a null cursor checks the source of carl's only entry, finds it gone,
  // drops that entry and returns nullptr as nothing is left for carl and ann.
  EXPECT_EQ(t.NextLinkEntry(nullptr, u"carl", u"ann"), nullptr);
  EXPECT_EQ(t.CountLinkEntries(u"carl", u"ann"), 0u);
  EXPECT_EQ(t.CountLinkEntries(u"bob", u"ann"), 1u);
  EXPECT_EQ(t.CountLinkEntries(u"bob", u"dave"), 1u);

  // Passing the returned entry back as the cursor gives the next entry of the same pair; bob has
  // just one for ann, so the second call returns nullptr.
  auto first = t.NextLinkEntry(nullptr, u"bob", u"ann");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->source, "/bob/report.doc");
  EXPECT_EQ(t.NextLinkEntry(first.get(), u"bob", u"ann"), nullptr);
}

class LinkIncomeTest : public FilesTest {
 protected:
  // The base SetUp runs first because it makes tmp_ usable and registers the share datastore; the
  // dedicated datastore added here gets the next id.
  void SetUp() override {
    FilesTest::SetUp();
    std::filesystem::create_directory(tmp_.path() / "dedicated");
    dedicated_ = add_datastore((tmp_.path() / "dedicated").string(), true, false);
    // The inbox folders that linking creates.
    std::filesystem::create_directories(tmp_.path() / "dedicated/ann/LinkIncome/bob");
    std::filesystem::create_directories(tmp_.path() / "dedicated/carl/LinkIncome/bob");
    std::filesystem::create_directories(tmp_.path() / "dedicated/bob");
    write_file(tmp_.path() / "dedicated/bob/report.doc", "bob's report");
    LinkEntry e;
    e.sender = u"bob";
    e.recipient = u"ann";
    e.file_name = u"report.doc";
    e.source = "/bob/report.doc";
    // Registers bob's link of report.doc to ann in the dedicated datastore's table, so ann's path
    // \LinkIncome\bob\report.doc reaches /bob/report.doc.
    ASSERT_EQ(table(dedicated_.get()).AddLinkEntry(e), 0u);
  }
  std::shared_ptr<registry::Datastore> dedicated_;
};

TEST_F(LinkIncomeTest, OpenThroughTheInboxWorksOnTheSourceUntilItIsGone) {
  auto ann = connect(u"ann", 0, dedicated_.get());
  // ann's open of the inbox path yields a handle on bob's file; a read of up to 100 bytes returns
  // the whole 12-byte file.
  const uint64_t h = open_ok(*ann, u"\\LinkIncome\\bob\\report.doc", 3, 0, dedicated_.get());
  Reply r = send(*ann, 20, Payload().u64(h).u64(0).u32(100).bytes(), dedicated_.get());
  EXPECT_EQ(r.text(), "bob's report");

  // Only for the recipient.
  auto carl = connect(u"carl", 0, dedicated_.get());
  // carl has an inbox folder for bob too but no link entry, so the same path gives status 2 for
  // him.
  EXPECT_EQ(open(*carl, u"\\LinkIncome\\bob\\report.doc", 3, 0, kReadAccess, dedicated_.get()).status, 2);

  std::filesystem::remove(tmp_.path() / "dedicated/bob/report.doc");
  // With the source removed, ann's open fails with status 2 and the walk drops her entry, leaving
  // a count of 0.
  EXPECT_EQ(open(*ann, u"\\LinkIncome\\bob\\report.doc", 3, 0, kReadAccess, dedicated_.get()).status, 2);
  EXPECT_EQ(table(dedicated_.get()).CountLinkEntries(u"bob", u"ann"), 0u);
}

TEST_F(LinkIncomeTest, AFileReachedThroughALinkCannotBeRenamedAway) {
  auto ann = connect(u"ann", 0, dedicated_.get());
  const uint64_t h = open_ok(*ann, u"\\LinkIncome\\bob\\report.doc", 3, 0, dedicated_.get());
  // A rename target inside ann's own folder is still refused with status 5 for a handle reached
  // through a link, and bob's file stays where it was.
  Reply r = send(*ann, 26, Payload().u64(h).u64(0).u32(0).text(u"\\ann\\stolen.doc").bytes(), dedicated_.get());
  EXPECT_EQ(r.status, 5);
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "dedicated/bob/report.doc"));
}

}  // namespace
}  // namespace tarnwell::files::test
