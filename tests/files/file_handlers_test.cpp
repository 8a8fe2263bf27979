// The handlers of open files over the dispatcher: Open's dispositions and read-only rules,
// confinement, Read and Write at offsets, QueryInfo, SetInfo, Rename, Close, malformed requests,
// handles shared between connections and the traffic of the client row.
#include <sys/stat.h>

#include "tests/files/files_fixture.h"

namespace tarnwell::files::test {
namespace {

class FileHandlersTest : public FilesTest {};

TEST_F(FileHandlersTest, OpenDispositions) {
  struct Case {
    const char* what;
    std::u16string path;
    uint32_t disposition;
    uint32_t flags;
    int32_t status;
  };
  put("file.txt", "existing");
  std::filesystem::create_directory(at("folder"));
  // Rows run in order on one connection. 80 means a file is in the way and 183 means a folder is
  // in the way. 2 is a missing target, 3 a missing parent, and 87 a disposition outside 1 to 5.
  const Case cases[] = {
      {"create new", u"\\new1.txt", 1, 0, 0},
      {"create new over a file", u"\\file.txt", 1, 0, 80},
      {"create new folder", u"\\newdir1", 1, kDirectoryFlag, 0},
      {"create new folder over a folder", u"\\folder", 1, kDirectoryFlag, 183},
      {"create always folder over a folder", u"\\folder", 2, kDirectoryFlag, 0},
      {"open always, folder missing", u"\\newdir4", 4, kDirectoryFlag, 0},
      {"open existing folder", u"\\folder", 3, 0, 0},
      {"open existing, missing", u"\\missing.txt", 3, 0, 2},
      {"open existing, parent missing", u"\\nope\\missing.txt", 3, 0, 3},
      {"open always, missing file", u"\\new4.txt", 4, 0, 0},
      {"truncate missing", u"\\missing.txt", 5, 0, 2},
      {"no disposition", u"\\file.txt", 0, 0, 87},
      {"disposition 6", u"\\file.txt", 6, 0, 87},
  };
  auto ann = connect();
  for (const Case& c : cases) {
    Reply r = open(*ann, c.path, c.disposition, c.flags);
    EXPECT_EQ(r.type, 144) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    // A successful open carries the 8-byte handle; a failure carries no payload.
    EXPECT_EQ(r.payload.size(), c.status == 0 ? 8u : 0u) << c.what;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(at("new1.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(at("newdir1")));
  EXPECT_TRUE(std::filesystem::is_directory(at("newdir4")));
  EXPECT_TRUE(std::filesystem::is_regular_file(at("new4.txt")));
  // Neither open-existing (3) nor truncate (5) creates a missing file.
  EXPECT_FALSE(std::filesystem::exists(at("missing.txt")));

  // Disposition 5 on an existing file truncates it to zero bytes.
  ASSERT_EQ(open(*ann, u"\\file.txt", 5, 0).status, 0);
  EXPECT_EQ(get("file.txt"), "");
}

TEST_F(FileHandlersTest, NothingOutsideTheRootCanBeReached) {
  auto ann = connect();
  // The links sit inside the root but point outside it, so resolving through them must be refused
  // just like ".." escapes.
  std::filesystem::create_directory_symlink("/etc", at("etc_link"));
  std::filesystem::create_symlink("/etc/passwd", at("passwd_link"));
  // Every escape answers 5, whether by "..", forward slashes or a link. "/etc/passwd" resolves
  // beneath the root, where it is simply a missing parent.
  const std::pair<std::u16string, int32_t> cases[] = {
      {u"\\..\\etc\\passwd", 5},
      {u"\\..\\..\\..\\..\\..\\..\\etc\\passwd", 5},
      {u"/../etc/passwd", 5},
      {u"\\etc_link\\passwd", 5},
      {u"\\passwd_link", 5},
      {u"/etc/passwd", 3},  // beneath the root: there is no etc folder there
  };
  for (const auto& [path, status] : cases) {
    // Open-always (4) is tried too, to show that a refused path is never created.
    for (uint32_t disposition : {3u, 4u}) {
      Reply r = open(*ann, path, disposition);
      EXPECT_EQ(r.status, status) << std::string(path.begin(), path.end());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(at("etc")));
}

TEST_F(FileHandlersTest, ReadOnlyDatastoreRules) {
  put("file.txt", "existing");
  // The read-only datastore serves the same directory as the writable one, so both loop rounds see
  // file.txt.
  auto ro = add_datastore(root_dir_.string(), false, /*read_only=*/true);
  auto ann = connect(u"ann", 0, ro.get());
  // And the same rules for a user whose access is read only on a writable datastore.
  auto reader = connect(u"rob", 2);
  // The first round uses ann on the read-only datastore, the second uses rob at level 2 on the
  // writable one.
  for (const registry::Datastore* ds : {static_cast<const registry::Datastore*>(ro.get()),
                                        static_cast<const registry::Datastore*>(datastore_.get())}) {
    Connection& c = ds == ro.get() ? *ann : *reader;
    // Each open that would create, overwrite, truncate, or ask for write-data or write-attributes
    // access answers 5.
    EXPECT_EQ(open(c, u"\\new.txt", 1, 0, kReadAccess, ds).status, 5);
    EXPECT_EQ(open(c, u"\\file.txt", 2, 0, kReadAccess, ds).status, 5);
    EXPECT_EQ(open(c, u"\\file.txt", 5, 0, kReadAccess, ds).status, 5);
    EXPECT_EQ(open(c, u"\\file.txt", 3, 0, kReadAccess | kWriteData, ds).status, 5);
    EXPECT_EQ(open(c, u"\\file.txt", 3, 0, 0x100, ds).status, 5);  // FILE_WRITE_ATTRIBUTES
    // Open-always on a missing path answers 2 instead of creating it.
    EXPECT_EQ(open(c, u"\\missing.txt", 4, 0, kReadAccess, ds).status, 2);
    EXPECT_EQ(open(c, u"\\newdir", 4, kDirectoryFlag, kReadAccess, ds).status, 2);
    EXPECT_FALSE(std::filesystem::exists(at("missing.txt")));
    EXPECT_FALSE(std::filesystem::exists(at("newdir")));

    // Generic rights are not examined; the handle reads, and every write-type request is refused.
    Reply opened = open(c, u"\\file.txt", 4, 0, kReadAccess | kWriteAccess, ds);
    ASSERT_EQ(opened.status, 0);
    const uint64_t h = opened.handle();
    auto on = [&](int32_t type, const Payload& p) { return send(c, type, p.bytes(), ds); };
    EXPECT_EQ(on(20, Payload().u64(h).u64(0).u32(100)).text(), "existing");
    // The write answers 5 with a count of 0, and the resize and rename below answer 5 as well.
    Reply w = on(21, Payload().u64(h).u64(0).u64(0).u32(1).u32(1).raw("X"));
    EXPECT_EQ(w.status, 5);
    EXPECT_EQ(w.count, 0u);
    EXPECT_EQ(on(19, Payload().u64(h).u32(4).u32(0).zeros(24).u64(0)).status, 5);
    EXPECT_EQ(on(26, Payload().u64(h).u64(0).u32(0).text(u"\\renamed.txt")).status, 5);
    Reply info = on(18, Payload().u64(h));
    ASSERT_EQ(info.payload.size(), 40u);
    // Bit 0 of the attributes at offset 4 reports the handle as read only.
    EXPECT_EQ(le32(info.payload.data() + 4) & 1u, 1u);
    EXPECT_EQ(on(22, Payload().u64(h)).status, 0);
    EXPECT_EQ(get("file.txt"), "existing");
  }
}

TEST_F(FileHandlersTest, ReadAndWriteAtOffsets) {
  auto ann = connect();
  put("f.txt", "0123456789");
  const uint64_t h = open_ok(*ann, u"\\f.txt");
  EXPECT_EQ(read(*ann, h, 2, 3).text(), "234");
  Reply tail = read(*ann, h, 8, 100);
  EXPECT_EQ(tail.status, 0);
  EXPECT_EQ(tail.text(), "89");
  // Reading at offset 10 of a 10-byte file is the end: reply type 148, status 38 and no payload,
  // the same as far past the end.
  Reply end = read(*ann, h, 10, 4);
  EXPECT_EQ(end.type, 148);
  EXPECT_EQ(end.status, 38);
  EXPECT_TRUE(end.payload.empty());
  EXPECT_EQ(read(*ann, h, 1000, 4).status, 38);

  // Writing at 12 past a 10-byte end fills offsets 10 and 11 with zeros; reply type 149 with a
  // count of 2.
  Reply w = write(*ann, h, 12, "ab");
  EXPECT_EQ(w.type, 149);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.count, 2u);
  EXPECT_EQ(get("f.txt"), std::string("0123456789\0\0ab", 14));

  // Traffic: 3 + 2 read, 2 written.
  EXPECT_EQ(ann->row->record().traffic, 7u);

  // A read that cannot travel in one reply frame is refused.
  EXPECT_EQ(read(*ann, h, 0, server::kMaxReplyPayload + 1).status, 87);
  Reply big = read(*ann, h, 0, server::kMaxReplyPayload);
  EXPECT_EQ(big.status, 0);
  EXPECT_EQ(big.payload.size(), 14u);
  // Unknown handles answer 6 for both read and write.
  EXPECT_EQ(read(*ann, 999, 0, 1).status, 6);
  EXPECT_EQ(write(*ann, 999, 0, "x").status, 6);
}

TEST_F(FileHandlersTest, MalformedRequestsAreRefusedWithoutTouchingAnything) {
  auto ann = connect();
  put("f.txt", "0123456789");
  std::filesystem::create_directory(at("d"));
  const uint64_t h = open_ok(*ann, u"\\f.txt");
  // Recorded so the end can show that no malformed open left a handle behind.
  const size_t handles = table().handle_count();
  struct Case {
    const char* what;
    int32_t type;
    std::vector<uint8_t> payload;
  };
  Payload tag;
  tag.zeros(16);
  // cut(n) truncates the encoded bytes to n, and text(..., false) leaves out the terminator. A
  // trailing u8 gives the path an odd byte length. The write cases declare more data than they
  // supply.
  const Case cases[] = {
      {"open, empty", 16, {}},
      {"open, short", 16, Payload().u32(0).u32(0).u32(2).bytes()},
      {"open, unterminated path", 16, Payload().u32(0).u32(0).u32(2).u32(0).text(u"\\new.txt", false).bytes()},
      {"open, odd byte path", 16, Payload().u32(0).u32(0).u32(2).u32(0).text(u"\\new.txt", false).u8(0).bytes()},
      {"close, short", 22, Payload().u64(h).cut(7)},
      {"read, short", 20, Payload().u64(h).u64(0).u32(4).cut(19)},
      {"write, short", 21, Payload().u64(h).u64(0).u64(0).u32(0).cut(30)},
      {"write, data missing", 21, Payload().u64(h).u64(0).u64(0).u32(3).u32(3).raw("ab").bytes()},
      {"write, length past 4 GiB of payload", 21, Payload().u64(h).u64(0).u64(0).u32(0xFFFFFFFF).u32(1).raw("a").bytes()},
      {"query info, short", 18, Payload().u64(h).cut(4)},
      {"set info, short", 19, Payload().u64(h).u32(4).u32(0).zeros(24).u64(0).cut(47)},
      {"rename, short", 26, Payload().u64(h).u64(0).u32(1).cut(19)},
      {"rename, unterminated", 26, Payload().u64(h).u64(0).u32(1).text(u"\\g.txt", false).bytes()},
      {"set encryption, short", 32, Payload().u8(1).u8(0).zeros(22).u64(h).cut(31)},
      {"set encryption, unterminated folder", 32, Payload().u8(1).u8(1).zeros(22).text(u"\\d", false).bytes()},
  };
  for (const Case& c : cases) {
    Reply r = send(*ann, c.type, c.payload);
    // Each refusal uses the reply type paired with the request, status 87, a zero count and an
    // empty payload.
    EXPECT_EQ(r.type, server::reply_type_for(c.type)) << c.what;
    EXPECT_EQ(r.status, 87) << c.what;
    EXPECT_EQ(r.count, 0u) << c.what;
    EXPECT_TRUE(r.payload.empty()) << c.what;
  }
  // QueryEncryption answers 20 bytes even then.
  for (const auto& p : {Payload().u8(0).zeros(7).u64(h).cut(15), Payload().u8(1).zeros(7).text(u"\\d", false).bytes()}) {
    Reply r = send(*ann, 33, p);
    EXPECT_EQ(r.type, 162);
    EXPECT_EQ(r.status, 87);
    EXPECT_EQ(r.payload.size(), 20u);
  }
  EXPECT_EQ(get("f.txt"), "0123456789");
  EXPECT_FALSE(std::filesystem::exists(at("new.txt")));
  EXPECT_FALSE(std::filesystem::exists(at("g.txt")));
  EXPECT_FALSE(std::filesystem::exists(at("d/.cfssec")));
  // No handle was added or dropped, and h stays open.
  EXPECT_EQ(table().handle_count(), handles);
  EXPECT_TRUE(table().FindHandle(h));
}

TEST_F(FileHandlersTest, CloseTwiceAndHandlesSharedBetweenConnections) {
  auto ann = connect(u"ann");
  auto bob = connect(u"bob");
  put("f.txt", "hello");
  const uint64_t h = open_ok(*ann, u"\\f.txt");
  // Any connection that mounted the datastore may use the handle.
  EXPECT_EQ(read(*bob, h, 0, 5).text(), "hello");
  EXPECT_EQ(write(*bob, h, 5, "!").status, 0);
  EXPECT_EQ(read(*ann, h, 0, 6).text(), "hello!");
  // Close has reply type 150. Closing an already closed handle, or handle 0, also answers 0, while
  // reads on the closed handle answer 6.
  Reply first = close(*bob, h);
  EXPECT_EQ(first.type, 150);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(close(*ann, h).status, 0);
  EXPECT_EQ(close(*ann, 0).status, 0);
  EXPECT_EQ(read(*ann, h, 0, 1).status, 6);
}

TEST_F(FileHandlersTest, QueryInfoReportsTheFile) {
  auto ann = connect();
  put("f.txt", "0123456789");
  const uint64_t h = open_ok(*ann, u"\\f.txt");
  Reply r = query_info(*ann, h);
  EXPECT_EQ(r.type, 146);
  ASSERT_EQ(r.payload.size(), 40u);
  EXPECT_EQ(le32(r.payload.data()), 0u);
  EXPECT_EQ(le32(r.payload.data() + 4), 0x20u);  // archive, as NTFS gives a new file
  // The write time at offset 24 must not precede the value at offset 8.
  const uint64_t write_time = le64(r.payload.data() + 24);
  EXPECT_GT(write_time, 116444736000000000ULL);  // after 1970
  EXPECT_GE(write_time, le64(r.payload.data() + 8));
  EXPECT_EQ(le64(r.payload.data() + 32), 10u);

  const uint64_t folder = open_ok(*ann, u"\\", 3, kDirectoryFlag);
  // A folder handle has attribute bit 0x10.
  EXPECT_EQ(le32(query_info(*ann, folder).payload.data() + 4) & 0x10u, 0x10u);
  // An unknown handle answers 6 with no payload.
  Reply invalid = query_info(*ann, 4242);
  EXPECT_EQ(invalid.status, 6);
  EXPECT_TRUE(invalid.payload.empty());
}

TEST_F(FileHandlersTest, SetInfoAttributesWinOverSize) {
  auto ann = connect();
  put("f.txt", "0123456789");
  const uint64_t h = open_ok(*ann, u"\\f.txt");
  // Class 4 sets the size: 4 truncates, and 6 extends with zero bytes.
  ASSERT_EQ(set_info(*ann, h, 4, 0, 4).status, 0);
  EXPECT_EQ(get("f.txt"), "0123");
  ASSERT_EQ(set_info(*ann, h, 4, 0, 6).status, 0);
  EXPECT_EQ(get("f.txt"), std::string("0123\0\0", 6));

  // Both bits: only the attributes change.
  ASSERT_EQ(set_info(*ann, h, 1 | 4, 0x1, 0).status, 0);
  EXPECT_EQ(get("f.txt").size(), 6u);
  EXPECT_EQ(le32(query_info(*ann, h).payload.data() + 4) & 1u, 1u);
  // The read-only attribute is enforced by the server.
  EXPECT_EQ(write(*ann, h, 0, "X").status, 5);
  EXPECT_EQ(set_info(*ann, h, 4, 0, 0).status, 5);
  EXPECT_EQ(rename(*ann, h, u"\\g.txt").status, 5);
  // Attribute 0x80 clears the read-only bit, so the write below succeeds.
  ASSERT_EQ(set_info(*ann, h, 1, 0x80, 0).status, 0);  // normal: writable again
  EXPECT_EQ(write(*ann, h, 0, "X").status, 0);

  // No class bits is a successful no-op. For an unknown handle, the attribute class answers 31 but
  // the size class answers 6. A size of 2^63 answers 131.
  EXPECT_EQ(set_info(*ann, h, 0, 0, 0).status, 0);
  EXPECT_EQ(set_info(*ann, 4242, 1, 0x1, 0).status, 31);
  EXPECT_EQ(set_info(*ann, 4242, 4, 0, 0).status, 6);
  EXPECT_EQ(set_info(*ann, h, 4, 0, uint64_t{1} << 63).status, 131);
  // Only the final write changed the file, putting X over the first byte.
  EXPECT_EQ(get("f.txt"), std::string("X123\0\0", 6));
}

TEST_F(FileHandlersTest, RenameAgainstTheDatastoreRoot) {
  auto ann = connect();
  put("a.txt", "A");
  put("taken.txt", "T");
  std::filesystem::create_directory(at("d"));
  const uint64_t h = open_ok(*ann, u"\\a.txt");
  // Rename targets are resolved from the datastore root, and a rename into a subfolder succeeds.
  EXPECT_EQ(rename(*ann, h, u"\\d\\b.txt").status, 0);
  EXPECT_EQ(get("d/b.txt"), "A");
  // The handle follows its file.
  EXPECT_EQ(read(*ann, h, 0, 1).text(), "A");
  // An existing target answers 80 unless replace is set, in which case it is overwritten.
  EXPECT_EQ(rename(*ann, h, u"\\taken.txt").status, 80);
  EXPECT_EQ(rename(*ann, h, u"\\taken.txt", /*replace=*/true).status, 0);
  EXPECT_EQ(get("taken.txt"), "A");
  // A target containing a forward slash answers 123. Escaping the root answers 5, a missing parent
  // 3, and an unknown handle 31.
  EXPECT_EQ(rename(*ann, h, u"\\d/c.txt").status, 123);
  EXPECT_EQ(rename(*ann, h, u"\\..\\out.txt").status, 5);
  EXPECT_EQ(rename(*ann, h, u"\\nope\\c.txt").status, 3);
  EXPECT_EQ(rename(*ann, 4242, u"\\c.txt").status, 31);
  // The ".." rename created nothing beside the root.
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "out.txt"));
}

TEST_F(FileHandlersTest, RenameOnADedicatedDatastoreStaysInTheUsersFolder) {
  // The dedicated datastore holds one folder per user, and ann's requests are confined to ded/ann.
  std::filesystem::create_directories(tmp_.path() / "ded/ann");
  std::filesystem::create_directories(tmp_.path() / "ded/bob");
  write_file(tmp_.path() / "ded/ann/a.txt", "A");
  write_file(tmp_.path() / "ded/bob/b.txt", "B");
  auto ded = add_datastore((tmp_.path() / "ded").string(), true, false);
  auto ann = connect(u"ann", 0, ded.get());
  // Paths of requests are in ann's folder ...
  Reply opened = open(*ann, u"\\a.txt", 3, 0, kReadAccess, ded.get());
  ASSERT_EQ(opened.status, 0);
  const uint64_t h = opened.handle();
  auto rename_to = [&](std::u16string target, bool replace) {
    return send(*ann, 26, Payload().u64(h).u64(0).u32(replace).text(target).bytes(), ded.get()).status;
  };
  // ... but a rename target is taken from the datastore root, inside ann's own folder only.
  EXPECT_EQ(rename_to(u"\\ann\\renamed.txt", false), 0);
  EXPECT_EQ(read_file(tmp_.path() / "ded/ann/renamed.txt"), "A");
  // Targets in bob's folder or directly under the datastore root answer 5 and change nothing.
  EXPECT_EQ(rename_to(u"\\bob\\b.txt", true), 5);
  EXPECT_EQ(rename_to(u"\\moved.txt", false), 5);
  EXPECT_EQ(read_file(tmp_.path() / "ded/bob/b.txt"), "B");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "ded/moved.txt"));
  // A ".." path from ann's folder toward bob's is refused with 5.
  EXPECT_EQ(open(*ann, u"\\..\\bob\\b.txt", 3, 0, kReadAccess, ded.get()).status, 5);
}

TEST_F(FileHandlersTest, RequestsOfAnUnmountedDatastoreAreNotServed) {
  put("f.txt", "x");
  auto ann = connect();
  // This connection never mounted anything, so the open answers -100 without touching the file.
  auto stranger = std::make_unique<Connection>();
  stranger->state.connection_id = 5;
  EXPECT_EQ(open(*stranger, u"\\f.txt", 3).status, -100);
}

}  // namespace
}  // namespace tarnwell::files::test
