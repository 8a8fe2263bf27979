// Encrypted-file bookkeeping: converting files in and out of the header form, the 512-byte
// shift of reads, writes and sizes, the folder marker, and the probes.
#include "server/files/encryption_header.h"

#include "tests/files/files_fixture.h"

namespace tarnwell::files::test {
namespace {

// 66048 is 65536 plus 512. The sizes in the first test sit one below, at and one above single and
// multiple chunks, so every chunk boundary of the conversion is crossed.
constexpr size_t kBlock = 66048;  // one chunk of the conversion with its carried 512 bytes

// The fields of a header read back from disk.
struct OnDiskHeader {
  // Little-endian 32-bit word at offset 0; encrypted_image sets only its low byte, to 1.
  uint32_t present = 0;
  // True when the 32 bytes at offset 12 match the signature text that encrypted_image writes
  // there.
  bool magic = false;
  // Eight-byte little-endian count at offset 48 of content bytes that follow the header.
  uint64_t logical_size = 0;
  // Byte 56: 1 on a folder marker, 0 on an encrypted file.
  uint8_t directory = 0;
  // Byte 57, compared with the tag the server writes when it converts a file.
  uint8_t tag0 = 0;
};

// Anything shorter than 512 bytes yields the default struct, so a short file reads as magic false
// and size 0.
OnDiskHeader header_of(const std::string& bytes) {
  OnDiskHeader h;
  if (bytes.size() < 512) return h;
  auto p = reinterpret_cast<const uint8_t*>(bytes.data());
  h.present = le32(p);
  h.magic = std::memcmp(p + 12, "Corvasse Encryption File System", 32) == 0;
  h.logical_size = le64(p + 48);
  h.directory = p[56];
  h.tag0 = p[57];
  return h;
}

// A file laid out as an encrypted one: a header (folder flag as given) and the content.
std::string encrypted_image(const std::string& content, uint64_t logical_size, uint8_t directory = 0) {
  // The header is always exactly 512 bytes, so the content begins at offset 512 and a logical
  // offset maps to disk offset plus 512.
  std::string header(512, '\0');
  header[0] = 1;
  header[8] = 1;
  std::memcpy(header.data() + 12, "Corvasse Encryption File System", 32);
  // Little-endian: byte i holds bits 8i to 8i+7, so 1000 (0x3E8) is stored as E8 03 followed by
  // six zeros.
  for (int i = 0; i < 8; ++i) header[48 + i] = static_cast<char>(logical_size >> (8 * i));
  header[56] = static_cast<char>(directory);
  // 0x11 differs from the 0xA7 the server writes on enable, and RefusedConversions checks that
  // this hand-made header survives byte for byte.
  header[57] = 0x11;
  // The content is appended as given; logical_size may be smaller than it, as in the
  // trailing-garbage test.
  return header + content;
}

class EncryptionTest : public FilesTest {};

TEST_F(EncryptionTest, EnableKeepsEveryByteBehindTheHeaderAndDisableRestoresThem) {
  const size_t sizes[] = {0, 1, 511, 512, 1000, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 3 * kBlock + 100};
  auto ann = connect();
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // Seeding the pattern with the size gives each round different bytes, so stale data from an
    // earlier round would not compare equal.
    const std::string data = pattern(size, static_cast<uint32_t>(size));
    put("f.bin", data);
    const uint64_t h = open_ok(*ann, u"\\f.bin");
    ASSERT_EQ(set_file_encryption(*ann, h, true).status, 0);

    const std::string disk = get("f.bin");
    // Enabling prefixes a 512-byte header and leaves the data unchanged behind it.
    ASSERT_EQ(disk.size(), size + 512);
    EXPECT_TRUE(disk.substr(512) == data);
    OnDiskHeader header = header_of(disk);
    EXPECT_EQ(header.present, 1u);
    EXPECT_TRUE(header.magic);
    EXPECT_EQ(header.logical_size, size);
    EXPECT_EQ(header.directory, 0);
    EXPECT_EQ(header.tag0, 0xA7);

    // The open handle now works on the content.
    Reply info = query_info(*ann, h);
    // Offset 32 of the 40-byte info reply is the size; on an encrypted handle it is the logical
    // size, not the disk size of size + 512.
    ASSERT_EQ(info.payload.size(), 40u);
    EXPECT_EQ(le64(info.payload.data() + 32), size);
    Reply query = query_file_encryption(*ann, h);
    // The 20-byte reply starts with a 32-bit flag, has the tag at byte 4, and is expected to carry
    // the tag plus 15 at byte 19.
    ASSERT_EQ(query.payload.size(), 20u);
    EXPECT_EQ(le32(query.payload.data()), 1u);
    EXPECT_EQ(query.payload[4], 0xA7);
    EXPECT_EQ(query.payload[19], 0xA7 + 15);
    // On an empty file a read at offset 0 is at the end and would answer status 38, so it is
    // skipped.
    if (size > 0) {
      Reply first = read(*ann, h, 0, 4096);
      EXPECT_EQ(first.text(), data.substr(0, 4096));
    }

    // Disabling drops the header, leaving exactly the original bytes, and the still-open handle
    // keeps reporting the same size.
    ASSERT_EQ(set_file_encryption(*ann, h, false).status, 0);
    EXPECT_TRUE(get("f.bin") == data);
    EXPECT_EQ(le64(query_info(*ann, h).payload.data() + 32), size);
    EXPECT_EQ(close(*ann, h).status, 0);
  }
}

TEST_F(EncryptionTest, RefusedConversions) {
  auto ann = connect();
  put("plain.txt", "plain");
  put("empty.txt", "");
  put("enc.bin", encrypted_image("content", 7));
  const uint64_t plain = open_ok(*ann, u"\\plain.txt");
  const uint64_t empty = open_ok(*ann, u"\\empty.txt");
  const uint64_t enc = open_ok(*ann, u"\\enc.bin");
  // Status 87 answers a conversion to the state the file is already in, plain or empty files
  // included, and the disk contents stay as they were.
  EXPECT_EQ(set_file_encryption(*ann, enc, true).status, 87);
  EXPECT_EQ(set_file_encryption(*ann, plain, false).status, 87);
  EXPECT_EQ(set_file_encryption(*ann, empty, false).status, 87);
  EXPECT_EQ(get("plain.txt"), "plain");
  EXPECT_EQ(get("enc.bin"), encrypted_image("content", 7));
  // 6 answers a handle number that was never opened.
  EXPECT_EQ(set_file_encryption(*ann, 12345, true).status, 6);
  // A folder handle has no content to convert.
  const uint64_t folder = open_ok(*ann, u"\\", 3, kDirectoryFlag);
  EXPECT_EQ(set_file_encryption(*ann, folder, true).status, 1);
}

TEST_F(EncryptionTest, DisableCutsToTheLogicalSizeOfTheHeader) {
  auto ann = connect();
  // The header claims 10 bytes even though 26 follow it.
  put("enc.bin", encrypted_image("0123456789trailing garbage", 10));
  const uint64_t h = open_ok(*ann, u"\\enc.bin");
  // Disabling keeps only logical_size bytes of content, so the trailing bytes are cut off.
  ASSERT_EQ(set_file_encryption(*ann, h, false).status, 0);
  EXPECT_EQ(get("enc.bin"), "0123456789");
}

TEST_F(EncryptionTest, ReadsWritesAndSizesOfAnEncryptedFileAreShifted) {
  auto ann = connect();
  const std::string content = pattern(1000);
  put("enc.bin", encrypted_image(content, 1000));
  const uint64_t h = open_ok(*ann, u"\\enc.bin");

  Reply r = read(*ann, h, 0, 4096);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.text() == content);
  // Offset 1000 equals the logical size, so it is the end of the file: status 38 rather than an
  // empty success.
  EXPECT_EQ(read(*ann, h, 1000, 10).status, 38);

  // A write inside the content leaves the header alone.
  ASSERT_EQ(write(*ann, h, 0, "AB").status, 0);
  // Logical offset 0 lands at disk offset 512, and the header's size is unchanged because the
  // write stays inside the content.
  EXPECT_EQ(get("enc.bin").substr(512, 2), "AB");
  EXPECT_EQ(header_of(get("enc.bin")).logical_size, 1000u);
  // One that extends it raises the logical size to base + length.
  Reply w = write(*ann, h, 1000, "xyz");
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.count, 3u);
  EXPECT_EQ(get("enc.bin").substr(1512), "xyz");
  EXPECT_EQ(header_of(get("enc.bin")).logical_size, 1003u);
  EXPECT_EQ(le64(query_info(*ann, h).payload.data() + 32), 1003u);

  // Size 0 leaves just the header, which says 0.
  ASSERT_EQ(set_info(*ann, h, 4, 0, 0).status, 0);
  const std::string disk = get("enc.bin");
  EXPECT_EQ(disk.size(), 512u);
  EXPECT_TRUE(header_of(disk).magic);
  EXPECT_EQ(header_of(disk).logical_size, 0u);
  EXPECT_EQ(le64(query_info(*ann, h).payload.data() + 32), 0u);
}

TEST_F(EncryptionTest, AFolderMarkerIsNotAnEncryptedFileForTheHandleProbe) {
  auto ann = connect();
  // Same layout as an encrypted file, but with the folder flag set.
  const std::string image = encrypted_image(pattern(100), 100, /*directory=*/1);
  put("looks_like_marker.bin", image);
  const uint64_t h = open_ok(*ann, u"\\looks_like_marker.bin");
  Reply q = query_file_encryption(*ann, h);
  EXPECT_EQ(q.status, 0);
  // The handle probe treats a folder-flagged header as a plain file: flag 0, full disk size, and
  // reads start at disk offset 0.
  EXPECT_EQ(le32(q.payload.data()), 0u);
  EXPECT_EQ(le64(query_info(*ann, h).payload.data() + 32), image.size());
  EXPECT_EQ(read(*ann, h, 0, 4).text(), image.substr(0, 4));

  // The path probe (listings) does not look at the folder flag.
  std::shared_ptr<Root> root;
  ASSERT_TRUE(table().root(&root).ok());
  Probe by_path = probe_path(*root, "/looks_like_marker.bin");
  EXPECT_TRUE(by_path.status.ok());
  EXPECT_TRUE(by_path.encrypted);
  EXPECT_EQ(by_path.logical_size, 100u);
  // And neither probe takes a short or a folder for encrypted.
  put("short.bin", image.substr(0, 511));
  EXPECT_FALSE(probe_path(*root, "/short.bin").encrypted);
  EXPECT_FALSE(probe_path(*root, "/").encrypted);
}

TEST_F(EncryptionTest, FolderMarkers) {
  auto ann = connect();
  std::filesystem::create_directory(at("d"));
  // Before any marker exists, the status is 2, yet the reply still carries 20 bytes with flag 0.
  Reply none = query_folder_encryption(*ann, u"\\d");
  EXPECT_EQ(none.status, 2);
  ASSERT_EQ(none.payload.size(), 20u);
  EXPECT_EQ(le32(none.payload.data()), 0u);

  // The marker is a bare 512-byte header named .cfssec inside the folder, with folder flag 1 and
  // size 0. The last argument shows up at byte 4 of later queries.
  ASSERT_EQ(set_folder_encryption(*ann, u"\\d", true, 0x10).status, 0);
  std::string marker = get("d/.cfssec");
  ASSERT_EQ(marker.size(), 512u);
  EXPECT_EQ(header_of(marker).directory, 1);
  EXPECT_EQ(header_of(marker).logical_size, 0u);
  // A trailing backslash on the folder path is accepted.
  Reply marked = query_folder_encryption(*ann, u"\\d\\");
  EXPECT_EQ(marked.status, 0);
  EXPECT_EQ(le32(marked.payload.data()), 1u);
  EXPECT_EQ(marked.payload[4], 0x10);

  // Enabling again replaces the marker.
  ASSERT_EQ(set_folder_encryption(*ann, u"\\d", true, 0x20).status, 0);
  EXPECT_EQ(query_folder_encryption(*ann, u"\\d").payload[4], 0x20);

  // Disabling deletes the marker, and disabling again when none exists still answers 0.
  EXPECT_EQ(set_folder_encryption(*ann, u"\\d", false).status, 0);
  EXPECT_FALSE(std::filesystem::exists(at("d/.cfssec")));
  EXPECT_EQ(set_folder_encryption(*ann, u"\\d", false).status, 0);
  // A missing folder answers 3 and creates nothing.
  EXPECT_EQ(set_folder_encryption(*ann, u"\\missing", true).status, 3);
}

TEST_F(EncryptionTest, ReadOnlyMountsChangeNoMarking) {
  // Level 2 is the read-only access level, as the handlers test also uses for rob.
  auto reader = connect(u"ann", /*level=*/2);
  put("plain.txt", "plain");
  std::filesystem::create_directory(at("d"));
  const uint64_t h = open_ok(*reader, u"\\plain.txt");
  // Both kinds of conversion answer 5, and the checks below confirm nothing on disk changed.
  EXPECT_EQ(set_file_encryption(*reader, h, true).status, 5);
  EXPECT_EQ(set_folder_encryption(*reader, u"\\d", true).status, 5);
  EXPECT_EQ(get("plain.txt"), "plain");
  EXPECT_FALSE(std::filesystem::exists(at("d/.cfssec")));
  // Asking is allowed.
  EXPECT_EQ(query_file_encryption(*reader, h).status, 0);
}

}  // namespace
}  // namespace tarnwell::files::test
