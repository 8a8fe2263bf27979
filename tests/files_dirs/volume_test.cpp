// VolumeInfo: disk figures from the file system of the datastore, quota figures on dedicated
// datastores for users with a quota, and the per-connection reuse of the usage walk.
#include <sys/statvfs.h>

#include "tests/files_dirs/dirs_fixture.h"

namespace tarnwell::test {
namespace {

using VolumeTest = DirsTest;

// A file of this size that takes (almost) no room.
void sparse_file(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  write_file(path, "");
  fs::resize_file(path, size);
}

TEST_F(VolumeTest, QuotaFiguresAreWhatIsLeftOfTheQuota) {
  Session alice = connect(u"alice", u"homes");  // the mount makes her folder
  sparse_file(homes_ / "alice/used.bin", 4'096'000);
  auto figures = client::volume_info(*alice, alice.ds);
  ASSERT_TRUE(figures.ok()) << figures.status << figures.error;
  EXPECT_EQ(figures.value.total_units, 2441u);
  EXPECT_EQ(figures.value.free_units, 1441u);
  EXPECT_EQ(figures.value.available_units, 1441u);
  EXPECT_EQ(figures.value.sectors_per_unit, 8u);
  EXPECT_EQ(figures.value.bytes_per_sector, 512u);
  EXPECT_TRUE(figures.value.quota_mode);
  EXPECT_FALSE(figures.value.read_only);

  // Within the minute the connection gets the same figures, whatever was written meanwhile ...
  sparse_file(homes_ / "alice/more.bin", 4'096'000);
  auto again = client::volume_info(*alice, alice.ds);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value.available_units, 1441u);
  // ... while another connection walks the folder for itself.
  Session fresh = connect(u"alice", u"homes");
  auto other = client::volume_info(*fresh, fresh.ds);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other.value.available_units, (10'000'000u - 8'192'000u) / 4096);
  EXPECT_EQ(other.value.total_units, 2441u);
}

TEST_F(VolumeTest, UsageAboveTheQuotaLeavesNothingAvailable) {
  Session carol = connect(u"carol", u"homes");
  sparse_file(homes_ / "carol/big.bin", 1'000'000);
  auto figures = client::volume_info(*carol, carol.ds);
  ASSERT_TRUE(figures.ok());
  EXPECT_EQ(figures.value.total_units, uint64_t{kCarolQuota} / 4096);
  EXPECT_EQ(figures.value.free_units, 0u);
  EXPECT_EQ(figures.value.available_units, 0u);
  EXPECT_TRUE(figures.value.quota_mode);
}

TEST_F(VolumeTest, UsageCountsEveryFileBelowTheUsersFolderWhole) {
  Session dave = connect(u"dave", u"homes");
  // Above 4 GiB, deep down, hidden, an encrypted file with its header, a marker: all count.
  sparse_file(homes_ / "dave/deep/er/big.bin", 5ULL << 30);
  write_file(homes_ / "dave/.hidden", std::string(4096, 'h'));
  write_file(homes_ / "dave/deep/enc.bin", encrypted_image(std::string(3584, 'e'), 3584));
  write_file(homes_ / "dave/deep/.cfssec", encrypted_image("", 0, 1));
  // Nothing outside his folder counts, a symlink to it included.
  sparse_file(homes_ / "bob/elsewhere.bin", 1ULL << 30);
  fs::create_directory_symlink(homes_ / "bob", homes_ / "dave/to-bob");
  const uint64_t used = (5ULL << 30) + 4096 + 4096 + 512;
  auto figures = client::volume_info(*dave, dave.ds);
  ASSERT_TRUE(figures.ok());
  EXPECT_EQ(figures.value.total_units, uint64_t{kDaveQuota} / 4096);
  EXPECT_EQ(figures.value.available_units, (uint64_t{kDaveQuota} - used) / 4096);
}

TEST_F(VolumeTest, DiskFiguresWithoutAQuota) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(share_.c_str(), &vfs), 0);
  const uint64_t disk_units = uint64_t{vfs.f_blocks} * vfs.f_frsize / 4096;
  struct Case {
    const char16_t* user;
    const char16_t* datastore;
    bool quota_mode;
    bool read_only;
  };
  const Case cases[] = {
      {u"bob", u"homes", false, false},    // dedicated, no quota
      {u"alice", u"share", false, false},  // a quota, but no folder of her own
      {u"alice", u"ro", false, true},
      // A read-only dedicated datastore still shows the quota, whose figures carry no
      // read-only word.
      {u"alice", u"rohomes", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.datastore) + " " + utf8(c.user));
    Session s = connect(c.user, c.datastore);
    auto figures = client::volume_info(*s, s.ds);
    ASSERT_TRUE(figures.ok()) << figures.status;
    EXPECT_EQ(figures.value.quota_mode, c.quota_mode);
    EXPECT_EQ(figures.value.read_only, c.read_only);
    EXPECT_EQ(figures.value.total_units, c.quota_mode ? 2441u : disk_units);
    EXPECT_LE(figures.value.available_units, figures.value.free_units);
    EXPECT_LE(figures.value.free_units, figures.value.total_units);
  }
}

}  // namespace
}  // namespace tarnwell::test
