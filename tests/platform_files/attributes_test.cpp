// Win32 attributes: read-only from the owner write bit, hidden/system/archive in an extended
// attribute, the fallbacks where the file system keeps none, and FILETIME times.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>

#include "tests/platform_files/root_fixture.h"

namespace tarnwell::platform::files {
namespace {

namespace fs = std::filesystem;

uint32_t attributes_of(Root& root, const std::string& path) {
  FileInfo info;
  Status status = root.stat(path, &info);
  EXPECT_TRUE(status.ok()) << path << ": " << status.code();
  return info.attributes;
}

TEST_F(FileRoot, AttributesRoundTrip) {
  put("plain.txt", "data");
  put(".dotfile", "data");
  fs::create_directory(at("folder"));
  EXPECT_EQ(attributes_of(*root_, "plain.txt"), kAttrArchive);  // as NTFS: never backed up
  EXPECT_EQ(attributes_of(*root_, ".dotfile"), kAttrArchive);   // kept here, so not a dot rule
  EXPECT_EQ(attributes_of(*root_, "folder"), kAttrDirectory);

  struct Step {
    uint32_t set;
    uint32_t reads;
  };
  const Step steps[] = {
      {kAttrHidden | kAttrSystem, kAttrHidden | kAttrSystem},
      {0, kAttrHidden | kAttrSystem},  // 0 leaves everything as it was
      {kAttrNormal, kAttrNormal},
      {kAttrArchive, kAttrArchive},
      {kAttrReadOnly | kAttrHidden, kAttrReadOnly | kAttrHidden},
      {kAttrNormal, kAttrNormal},
      {kAttrDirectory | kAttrArchive, kAttrArchive},  // the folder bit is not settable
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(root_->set_attributes("plain.txt", step.set).ok()) << step.set;
    EXPECT_EQ(attributes_of(*root_, "plain.txt"), step.reads) << step.set;
  }
  ASSERT_TRUE(root_->set_attributes("folder", kAttrHidden).ok());
  EXPECT_EQ(attributes_of(*root_, "folder"), kAttrDirectory | kAttrHidden);

  // Through an open file, with the value stored as a little-endian u32.
  auto file = open_ok("plain.txt", Disposition::kOpenExisting);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->set_attributes(kAttrSystem | kAttrArchive).ok());
  unsigned char raw[8] = {};
  ASSERT_EQ(::getxattr(at("plain.txt").c_str(), kAttribXattr, raw, sizeof raw), 4);
  EXPECT_EQ(raw[0], kAttrSystem | kAttrArchive);
  EXPECT_EQ(raw[1] | raw[2] | raw[3], 0);
  FileInfo info;
  ASSERT_TRUE(file->stat(&info).ok());
  EXPECT_EQ(info.attributes, kAttrSystem | kAttrArchive);
}

// The server runs as root, so the mode alone stops nothing: the layer refuses the changes.
TEST_F(FileRoot, ReadOnlyFilesRefuseChanges) {
  put("locked.txt", "keep");
  auto file = open_ok("locked.txt", Disposition::kOpenExisting);
  ASSERT_TRUE(file);
  ASSERT_TRUE(root_->set_attributes("locked.txt", kAttrReadOnly).ok());
  EXPECT_EQ(fs::status(at("locked.txt")).permissions() & fs::perms::owner_write, fs::perms::none);
  bool read_only = false;
  ASSERT_TRUE(root_->is_read_only("locked.txt", &read_only).ok());
  EXPECT_TRUE(read_only);
  ASSERT_TRUE(file->is_read_only(&read_only).ok());
  EXPECT_TRUE(read_only);

  size_t done = 0;
  EXPECT_EQ(file->write_at(0, "x", 1, &done).code(), 5u);
  EXPECT_EQ(file->set_size(0).code(), 5u);
  EXPECT_EQ(root_->delete_file("locked.txt").code(), 5u);
  EXPECT_EQ(root_->rename("locked.txt", "moved.txt", false).code(), 5u);
  EXPECT_EQ(root_->rename(*file, "moved.txt", false).code(), 5u);
  std::shared_ptr<OsFile> other;
  EXPECT_EQ(root_->open("locked.txt", Disposition::kTruncateExisting, &other).code(), 5u);
  EXPECT_EQ(get("locked.txt"), "keep");
  char buffer[8];
  EXPECT_TRUE(file->read_at(0, buffer, sizeof buffer, &done).ok());  // reading is fine

  ASSERT_TRUE(file->set_attributes(kAttrNormal).ok());
  EXPECT_TRUE(file->write_at(0, "K", 1, &done).ok());
  EXPECT_TRUE(root_->delete_file("locked.txt").ok());

  fs::create_directory(at("locked_folder"));
  ASSERT_TRUE(root_->set_attributes("locked_folder", kAttrReadOnly).ok());
  EXPECT_EQ(attributes_of(*root_, "locked_folder"), kAttrDirectory | kAttrReadOnly);
  EXPECT_EQ(root_->remove_directory("locked_folder").code(), 5u);
}

TEST_F(FileRoot, TimesAreFiletimes) {
  put("timed.txt", "x");
  const struct timespec times[2] = {{1'000'000'000, 500}, {1'100'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("timed.txt").c_str(), times, 0), 0);
  FileInfo info;
  ASSERT_TRUE(root_->stat("timed.txt", &info).ok());
  EXPECT_EQ(info.last_access_time, to_filetime(1'000'000'000, 500));
  EXPECT_EQ(info.last_write_time, to_filetime(1'100'000'000, 123'456'789));
  EXPECT_GT(info.creation_time, kFiletimeUnixEpoch);
  EXPECT_EQ(info.size, 1u);
  EXPECT_EQ(info.name, "timed.txt");
}

// A file system without extended attributes (ramfs): hidden comes from a leading dot, system
// and archive are not kept, and setting them is not an error. Needs a private mount namespace
// (root); skipped elsewhere.
// Mounts a ramfs at `where` inside a private mount namespace of this test process (needs root;
// false elsewhere). The mount goes with the returned guard and, at the latest, with the process.
struct RamfsMount {
  std::filesystem::path where;
  bool mounted = false;
  explicit RamfsMount(std::filesystem::path at) : where(std::move(at)) {
    std::filesystem::create_directory(where);
    mounted = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("none", where.c_str(), "ramfs", 0, nullptr) == 0;
  }
  ~RamfsMount() {
    if (mounted) ::umount2(where.c_str(), MNT_DETACH);
  }
};

TEST_F(FileRoot, WithoutExtendedAttributesHiddenIsADotName) {
  RamfsMount ramfs(tmp_.path() / "ramfs");
  if (!ramfs.mounted) GTEST_SKIP() << "cannot mount a ramfs here";
  const fs::path& mount_point = ramfs.where;
  open_at(mount_point);
  test::write_file(mount_point / "plain.txt", "x");
  test::write_file(mount_point / ".hidden", "x");
  fs::create_directory(mount_point / ".folder");
  EXPECT_EQ(attributes_of(*root_, "plain.txt"), kAttrArchive);
  EXPECT_EQ(attributes_of(*root_, ".hidden"), kAttrHidden | kAttrArchive);
  EXPECT_EQ(attributes_of(*root_, ".folder"), kAttrDirectory | kAttrHidden);
  ASSERT_TRUE(root_->set_attributes("plain.txt", kAttrSystem | kAttrReadOnly).ok());
  EXPECT_EQ(attributes_of(*root_, "plain.txt"), kAttrReadOnly | kAttrArchive);
  std::unique_ptr<DirectoryListing> listing;
  ASSERT_TRUE(root_->list("", "*", &listing).ok());
  std::vector<FileInfo> entries;
  bool done = false;
  ASSERT_TRUE(listing->read(100, &entries, &done).ok());
  bool saw_hidden = false;
  for (const auto& e : entries) {
    if (e.name == ".hidden") saw_hidden = e.attributes == (kAttrHidden | kAttrArchive);
    if (e.name == "." || e.name == "..") {
      EXPECT_EQ(e.attributes, kAttrDirectory);
    }
  }
  EXPECT_TRUE(saw_hidden);
  root_.reset();
}

// On a read-only file system files and folders still open, for reading; writes answer 19.
TEST_F(FileRoot, ReadOnlyFileSystemOpensForReading) {
  RamfsMount ramfs(tmp_.path() / "ramfs");
  if (!ramfs.mounted) GTEST_SKIP() << "cannot mount a ramfs here";
  test::write_file(ramfs.where / "file.txt", "readable");
  fs::create_directory(ramfs.where / "folder");
  ASSERT_EQ(::mount(nullptr, ramfs.where.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  open_at(ramfs.where);
  auto file = open_ok("file.txt", Disposition::kOpenAlways);
  ASSERT_TRUE(file);
  char buffer[16];
  size_t done = 0;
  ASSERT_TRUE(file->read_at(0, buffer, sizeof buffer, &done).ok());
  EXPECT_EQ(std::string(buffer, done), "readable");
  EXPECT_EQ(file->write_at(0, "x", 1, &done).code(), 19u);
  EXPECT_EQ(file->set_size(0).code(), 19u);
  EXPECT_TRUE(open_ok("folder", Disposition::kOpenExisting));
  std::shared_ptr<OsFile> other;
  EXPECT_EQ(root_->open("new.txt", Disposition::kOpenAlways, &other).code(), 19u);
  EXPECT_EQ(root_->open("file.txt", Disposition::kCreateAlways, &other).code(), 19u);
  EXPECT_EQ(root_->create_directory("made").code(), 19u);
  file.reset();
  root_.reset();
}

}  // namespace
}  // namespace tarnwell::platform::files
