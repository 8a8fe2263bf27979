// Opening with Win32 dispositions, the shared open-file holder, explicit-offset I/O and the
// tracking of an open file's path across renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/platform_files/root_fixture.h"

namespace tarnwell::platform::files {
namespace {

namespace fs = std::filesystem;

// Opens paths with each Win32 disposition against six prior states: missing, file, folder,
// read-only file, FIFO, and missing parent. It then checks the code returned and what is left on
// disk. Other tests cover explicit-offset reads and writes, including bounds and folder handles,
// and show that a shared OsFile keeps its descriptor while any owner holds it. Further cases cover
// an open file's tracked path across renames of itself and of its folder, and the Win32 codes
// returned by folder and delete calls.
enum class Before { kMissing, kFile, kFolder, kReadOnlyFile, kFifo, kNoParent };

// Codes in the table: 2 file not found, 3 path not found, 5 access denied, 80 file exists.
struct DispositionCase {
  Before before;
  Disposition disposition;
  uint32_t status;
  const char* content_after;  // nullptr: not a file afterwards
};

TEST_F(FileRoot, OpensWithEveryDisposition) {
  using D = Disposition;
  // A folder can be opened with kOpenExisting or kOpenAlways but not created over or truncated
  // (5). A read-only file refuses both truncating dispositions and keeps "abc". A FIFO is refused
  // with 5 whatever the disposition.
  const DispositionCase table[] = {
      {Before::kMissing, D::kCreateNew, 0, ""},
      {Before::kMissing, D::kCreateAlways, 0, ""},
      {Before::kMissing, D::kOpenExisting, 2, nullptr},
      {Before::kMissing, D::kOpenAlways, 0, ""},
      {Before::kMissing, D::kTruncateExisting, 2, nullptr},
      {Before::kFile, D::kCreateNew, 80, "abc"},
      {Before::kFile, D::kCreateAlways, 0, ""},
      {Before::kFile, D::kOpenExisting, 0, "abc"},
      {Before::kFile, D::kOpenAlways, 0, "abc"},
      {Before::kFile, D::kTruncateExisting, 0, ""},
      {Before::kFolder, D::kCreateNew, 80, nullptr},
      {Before::kFolder, D::kCreateAlways, 5, nullptr},
      {Before::kFolder, D::kOpenExisting, 0, nullptr},
      {Before::kFolder, D::kOpenAlways, 0, nullptr},
      {Before::kFolder, D::kTruncateExisting, 5, nullptr},
      {Before::kReadOnlyFile, D::kCreateNew, 80, "abc"},
      {Before::kReadOnlyFile, D::kCreateAlways, 5, "abc"},
      {Before::kReadOnlyFile, D::kOpenExisting, 0, "abc"},
      {Before::kReadOnlyFile, D::kOpenAlways, 0, "abc"},
      {Before::kReadOnlyFile, D::kTruncateExisting, 5, "abc"},
      {Before::kFifo, D::kCreateNew, 5, nullptr},
      {Before::kFifo, D::kOpenExisting, 5, nullptr},
      {Before::kFifo, D::kOpenAlways, 5, nullptr},
      {Before::kNoParent, D::kCreateNew, 3, nullptr},
      {Before::kNoParent, D::kOpenExisting, 3, nullptr},
  };
  // Each row gets its own caseN folder, so no row sees what an earlier one left behind.
  int n = 0;
  for (const auto& c : table) {
    const std::string folder = "case" + std::to_string(n++);
    fs::create_directory(at(folder));
    std::string name = folder + "/x";
    switch (c.before) {
      case Before::kMissing:
        break;
      case Before::kFile:
        put(name, "abc");
        break;
      case Before::kFolder:
        fs::create_directory(at(name));
        break;
      case Before::kReadOnlyFile:
        put(name, "abc");
        // Removing owner write makes the file read-only on the host, which is what the read-only
        // rows depend on.
        fs::permissions(at(name), fs::perms::owner_write, fs::perm_options::remove);
        break;
      case Before::kFifo:
        ASSERT_EQ(::mkfifo(at(name).c_str(), 0600), 0);
        break;
      case Before::kNoParent:
        // The open goes to a name inside a folder that does not exist, so the expected code is 3
        // rather than 2.
        name = folder + "/missing/x";
        break;
    }
    std::shared_ptr<OsFile> file;
    Status status = root_->open("/" + name, c.disposition, &file);
    const std::string label =
        folder + " disposition " + std::to_string(static_cast<int>(c.disposition));
    EXPECT_EQ(status.code(), c.status) << label;
    // The out pointer must be set exactly when the code is 0, and left null on every failure.
    EXPECT_EQ(file != nullptr, c.status == 0) << label;
    // Where content is given, the path must be a regular file holding it; "" means created or
    // truncated to empty.
    if (c.content_after) {
      EXPECT_TRUE(fs::is_regular_file(at(name))) << label;
      EXPECT_EQ(get(name), c.content_after) << label;
    } else if (c.before == Before::kFolder) {
      EXPECT_TRUE(fs::is_directory(at(name))) << label;
      if (file) {
        EXPECT_TRUE(file->is_directory()) << label;
      }
    } else if (c.before == Before::kMissing || c.before == Before::kNoParent) {
      // Failed opens of a missing path must create nothing, not even the missing parent folder.
      EXPECT_FALSE(fs::exists(at(name))) << label;
    }
  }
}

TEST_F(FileRoot, ReadsAndWritesAtExplicitOffsets) {
  auto file = open_ok("data.bin", Disposition::kCreateNew);
  ASSERT_TRUE(file);
  size_t done = 0;
  // Writing at offset 5 in an empty file first extends it, and then "hello" fills the gap at 0,
  // giving "helloworld" (10 bytes).
  ASSERT_TRUE(file->write_at(5, "world", 5, &done).ok());
  EXPECT_EQ(done, 5u);
  ASSERT_TRUE(file->write_at(0, "hello", 5, &done).ok());
  char buffer[16] = {};
  // Asking for 16 bytes at offset 3 returns the 7 that remain, so done is 7 and the text is
  // "loworld".
  ASSERT_TRUE(file->read_at(3, buffer, sizeof buffer, &done).ok());
  EXPECT_EQ(std::string(buffer, done), "loworld");
  // Reading at or past the end returns 38 (Win32 end of file) instead of a zero-length success.
  EXPECT_EQ(file->read_at(10, buffer, 4, &done).code(), 38u);  // at the end
  EXPECT_EQ(file->read_at(1000, buffer, 4, &done).code(), 38u);
  EXPECT_EQ(done, 0u);
  // An offset of 2^63 does not fit a signed off_t: reads still give 38, while writes and set_size
  // give 131.
  EXPECT_EQ(file->read_at(uint64_t{1} << 63, buffer, 4, &done).code(), 38u);
  EXPECT_EQ(file->write_at(uint64_t{1} << 63, "x", 1, &done).code(), 131u);
  EXPECT_EQ(file->set_size(uint64_t{1} << 63).code(), 131u);
  ASSERT_TRUE(file->set_size(3).ok());
  FileInfo info;
  ASSERT_TRUE(file->stat(&info).ok());
  EXPECT_EQ(info.size, 3u);
  // stat on the handle reports only the last path component as the name.
  EXPECT_EQ(info.name, "data.bin");
  ASSERT_TRUE(file->sync().ok());
  EXPECT_EQ(get("data.bin"), "hel");

  fs::create_directory(at("folder"));
  auto folder = open_ok("folder", Disposition::kOpenExisting);
  ASSERT_TRUE(folder);
  // Data calls on a folder handle fail with 1, but stat still works and reports size 0.
  EXPECT_EQ(folder->read_at(0, buffer, 1, &done).code(), 1u);
  EXPECT_EQ(folder->write_at(0, "x", 1, &done).code(), 1u);
  EXPECT_EQ(folder->set_size(0).code(), 1u);
  ASSERT_TRUE(folder->stat(&info).ok());
  EXPECT_TRUE(info.is_directory());
  EXPECT_EQ(info.size, 0u);
}

// A Close by one owner while another still reads: the descriptor stays with the reader, so a
// file opened meanwhile cannot take its number and be read in its place.
TEST_F(FileRoot, HolderKeepsTheDescriptorUntilTheLastOwnerGoes) {
  put("first.txt", "first file");
  put("second.txt", "SECOND FILE");
  auto owner = open_ok("first.txt", Disposition::kOpenExisting);
  ASSERT_TRUE(owner);
  // A second owner of the same OsFile, standing for another user of the open file.
  std::shared_ptr<OsFile> reader = owner;
  owner.reset();  // the Close of the connection that opened it
  std::vector<std::shared_ptr<OsFile>> others;
  // Four opens plus a raw ::open take the lowest free descriptor numbers, so any number freed by
  // the reset above would be reused here.
  for (int i = 0; i < 4; ++i) others.push_back(open_ok("second.txt", Disposition::kOpenExisting));
  int raw = ::open(at("second.txt").c_str(), O_RDONLY | O_CLOEXEC);  // would reuse a freed number
  char buffer[32];
  size_t done = 0;
  // The reader must still see the first file's content, which shows its descriptor was never
  // closed.
  ASSERT_TRUE(reader->read_at(0, buffer, sizeof buffer, &done).ok());
  EXPECT_EQ(std::string(buffer, done), "first file");
  ::close(raw);
}

TEST_F(FileRoot, TracksTheOpenFilePathAcrossRenames) {
  put("dir/a.txt", "content");
  auto file = open_ok("/dir/a.txt", Disposition::kOpenExisting);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path(), "dir/a.txt");
  // Renaming through the handle updates the path the handle reports.
  ASSERT_TRUE(root_->rename(*file, "/dir/b.txt", false).ok());
  EXPECT_EQ(file->path(), "dir/b.txt");
  // Renaming a folder above the open file also updates the tracked path.
  ASSERT_TRUE(root_->rename("dir", "moved", false).ok());  // a folder above it
  EXPECT_EQ(file->path(), "moved/b.txt");
  FileInfo by_path;
  FileInfo by_handle;
  ASSERT_TRUE(root_->stat(file->path(), &by_path).ok());
  ASSERT_TRUE(file->stat(&by_handle).ok());
  // The stat by path and the stat by handle agree on the id, so the tracked path names the same
  // file.
  EXPECT_EQ(by_path.id, by_handle.id);
  EXPECT_EQ(get("moved/b.txt"), "content");

  // Without replace an existing target is kept (80); with it, it is replaced.
  put("moved/c.txt", "other");
  EXPECT_EQ(root_->rename(*file, "moved/c.txt", false).code(), 80u);
  // A refused rename leaves the tracked path unchanged.
  EXPECT_EQ(file->path(), "moved/b.txt");
  ASSERT_TRUE(root_->rename(*file, "moved/c.txt", true).ok());
  EXPECT_EQ(get("moved/c.txt"), "content");
  // A target outside the root is refused with 5, and one in a missing folder with 3.
  EXPECT_EQ(root_->rename(*file, "../escaped.txt", true).code(), 5u);
  EXPECT_EQ(root_->rename(*file, "missing/x.txt", true).code(), 3u);

  // Moved behind the server's back: the tracked path no longer names this file, and the file
  // now at that path is not renamed in its place.
  fs::rename(at("moved/c.txt"), at("moved/d.txt"));
  put("moved/c.txt", "stranger");
  // The file at the tracked path has a different identity, so the rename fails with 2 and the
  // stranger stays in place.
  EXPECT_EQ(root_->rename(*file, "moved/e.txt", false).code(), 2u);
  EXPECT_EQ(get("moved/c.txt"), "stranger");
}

TEST_F(FileRoot, FolderOperationsAnswerAsWindows) {
  put("file.txt", "x");
  EXPECT_TRUE(root_->create_directory("made").ok());
  // 183 (already exists) is returned both for an existing folder and for an existing file of that
  // name.
  EXPECT_EQ(root_->create_directory("made").code(), 183u);
  EXPECT_EQ(root_->create_directory("file.txt").code(), 183u);
  EXPECT_EQ(root_->create_directory("missing/made").code(), 3u);
  // Removing a file as a folder gives 267, removing a missing one gives 2, and removing a
  // non-empty folder gives 145.
  EXPECT_EQ(root_->remove_directory("file.txt").code(), 267u);
  EXPECT_EQ(root_->remove_directory("nothing").code(), 2u);
  put("full/inner.txt", "x");
  EXPECT_EQ(root_->remove_directory("full").code(), 145u);
  EXPECT_TRUE(root_->remove_directory("made").ok());
  EXPECT_FALSE(fs::exists(at("made")));
  // delete_file refuses a folder with 5.
  EXPECT_EQ(root_->delete_file("full").code(), 5u);
  EXPECT_EQ(root_->delete_file("nothing.txt").code(), 2u);
  EXPECT_EQ(root_->delete_file("missing/nothing.txt").code(), 3u);
  EXPECT_TRUE(root_->delete_file("file.txt").ok());
  EXPECT_FALSE(fs::exists(at("file.txt")));

  VolumeSpace space;
  ASSERT_TRUE(root_->volume_space(&space).ok());
  EXPECT_GT(space.total_bytes, 0u);
  // The sizes must satisfy total >= free >= available.
  EXPECT_GE(space.total_bytes, space.free_bytes);
  EXPECT_GE(space.free_bytes, space.available_bytes);
}

}  // namespace
}  // namespace tarnwell::platform::files
