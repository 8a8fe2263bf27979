// tarnmount over a real tarnwelld: a datastore mounted in a temporary folder, with real
// programs working on it, and the files checked on the server's side as well.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "client/client.h"
#include "client/file_calls.h"
#include "tests/support/daemon.h"

namespace tarnwell::test {
namespace {

namespace fs = std::filesystem;

constexpr long kFuseMagic = 0x65735546;

bool is_fuse_mount(const fs::path& path) {
  struct statfs st {};
  return ::statfs(path.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

// A shell command line, run to its end.
RunResult sh(const std::string& command) { return run("/bin/sh", {"-c", command}); }

// The mounting program could not mount for want of permission or of the FUSE device.
bool not_permitted(const std::string& err) {
  for (const char* sign : {"Operation not permitted", "Permission denied", "device not found", "/dev/fuse"}) {
    if (err.find(sign) != std::string::npos) return true;
  }
  return false;
}

class TarnmountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is missing or not usable here";
    share_ = home_.path() / "share";
    ro_ = home_.path() / "ro";
    fs::create_directories(ro_);
    write_file(ro_ / "seed.txt", "seeded\n");
    daemon_ = std::make_unique<Daemon>(home_);
    daemon_->add_user("alice", "pw");
    daemon_->add_group("staff");
    daemon_->add_member("alice", "staff");
    daemon_->link_group(daemon_->add_datastore({.name = "share", .path = share_.string(), .check_flags = 1}),
                        "staff", 0);
    daemon_->link_group(
        daemon_->add_datastore({.name = "ro", .path = ro_.string(), .check_flags = 1, .read_only = true}), "staff",
        0);
    daemon_->link_group(daemon_->add_datastore({.name = "homes", .path = (home_.path() / "homes").string(),
                                                .dedicated = true, .check_flags = 1}),
                        "staff", 0);
    daemon_->start();
  }

  void TearDown() override {
    for (auto& [path, process] : mounts_) {
      if (is_fuse_mount(path) && run("/usr/bin/fusermount3", {"-u", path.string()}).status != 0) {
        ADD_FAILURE() << "the mount is still busy";
        (void)run("/usr/bin/fusermount3", {"-u", "-z", path.string()});
      }
      EXPECT_EQ(process->wait(), 0) << process->err();
    }
    mounts_.clear();
    if (daemon_ && daemon_->process() && daemon_->process()->running()) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
  }

  // Mounts a datastore with the real tarnmount in the foreground; an empty path (and the test
  // skipped) where this machine does not let us mount.
  fs::path mount(const std::string& datastore, const std::vector<std::string>& extra = {}) {
    const fs::path point = home_.path() / ("mnt-" + datastore);
    fs::create_directories(point);
    std::vector<std::string> args = {"-p", std::to_string(daemon_->port()), "-u", "alice", datastore,
                                     point.string(), "-f"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto env = home_.env();
    env["TARN_PASSWORD"] = "pw";
    auto process = std::make_unique<Process>(bin_dir() / "tarnmount", args, env);
    Process* p = process.get();
    mounts_.emplace_back(point, std::move(process));
    if (!wait_until([&] { return is_fuse_mount(point) || !p->running(); })) {
      ADD_FAILURE() << "tarnmount did not mount in time: " << p->err();
      return {};
    }
    if (!is_fuse_mount(point)) {
      const std::string err = p->err();
      mounts_.pop_back();
      if (not_permitted(err)) {
        [&] { GTEST_SKIP() << "mounting with FUSE is not permitted here: " << err; }();
      }
      ADD_FAILURE() << "tarnmount failed: " << err;
      return {};
    }
    return point;
  }

  TempHome home_;
  fs::path share_;
  fs::path ro_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::pair<fs::path, std::unique_ptr<Process>>> mounts_;
};

#define MOUNT_OR_RETURN(var, ...)         \
  const fs::path var = mount(__VA_ARGS__); \
  if (var.empty()) return

TEST_F(TarnmountTest, TreesGoInAndOutUnchanged) {
  MOUNT_OR_RETURN(mnt, "share");
  const fs::path src = source_dir() / "client";
  const std::string m = mnt.string();
  // cp -r in, checked through the mount and on the server's disk; cp -r back out.
  ASSERT_EQ(sh("cp -r " + src.string() + " " + m + "/tree").status, 0);
  RunResult diff = sh("diff -r " + src.string() + " " + m + "/tree");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  diff = sh("diff -r " + src.string() + " " + (share_ / "tree").string());
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  const fs::path out = home_.path() / "out";
  ASSERT_EQ(sh("cp -r " + m + "/tree " + out.string()).status, 0);
  diff = sh("diff -r " + src.string() + " " + out.string());
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;

  // cp -a sets owners, modes and times: accepted.
  RunResult cp = sh("cp -a " + src.string() + " " + m + "/archive");
  EXPECT_EQ(cp.status, 0) << cp.err;

  // A tar round trip on the mount.
  RunResult tar = sh("tar -C " + src.parent_path().string() + " -cf " + m + "/t.tar client && mkdir " + m +
                     "/x && tar -C " + m + "/x -xf " + m + "/t.tar");
  ASSERT_EQ(tar.status, 0) << tar.err;
  diff = sh("diff -r " + src.string() + " " + m + "/x/client");
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;

  // A file of several full-size requests, written and read back with dd.
  const fs::path big = home_.path() / "big.bin";
  ASSERT_EQ(sh("head -c 5300000 /dev/urandom > " + big.string()).status, 0);
  ASSERT_EQ(sh("dd if=" + big.string() + " of=" + m + "/big.bin bs=1M status=none").status, 0);
  EXPECT_EQ(sh("cmp " + big.string() + " " + (share_ / "big.bin").string()).status, 0);
  EXPECT_EQ(sh("dd if=" + m + "/big.bin bs=1M status=none | cmp - " + big.string()).status, 0);
  EXPECT_EQ(fs::file_size(mnt / "big.bin"), 5300000u);
}

TEST_F(TarnmountTest, RsyncTwiceCopiesNothingTheSecondTime) {
  MOUNT_OR_RETURN(mnt, "share");
  const std::string src = (source_dir() / "client").string() + "/";
  const std::string command = "rsync -a --checksum --stats " + src + " " + mnt.string() + "/r/";
  RunResult first = sh(command);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out.find("Number of regular files transferred: 0"), std::string::npos) << first.out;
  RunResult second = sh(command);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("Number of regular files transferred: 0"), std::string::npos) << second.out;
  RunResult diff = sh("diff -r " + src + " " + (share_ / "r").string());
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

TEST_F(TarnmountTest, GitRepositoryOnTheMount) {
  MOUNT_OR_RETURN(mnt, "share");
  const std::string repo = (mnt / "repo").string();
  const std::string git = "HOME=" + home_.path().string() +
                          " GIT_CONFIG_NOSYSTEM=1 git -c user.name=t -c user.email=t@example.org -C " + repo;
  RunResult r = sh("mkdir " + repo + " && " + git + " init -q && cp -r " + (source_dir() / "client").string() +
                   " " + repo + "/ && " + git + " add -A && " + git + " commit -q -m one && echo two >> " + repo +
                   "/client/tarn.cpp && " + git + " commit -q -a -m two && " + git + " fsck --strict && " + git +
                   " log --oneline | wc -l");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2"), std::string::npos) << r.out;
  // A second clone from the server's side sees the same history.
  r = sh("git clone -q " + (share_ / "repo").string() + " " + (home_.path() / "clone").string() +
         " && git -C " + (home_.path() / "clone").string() + " log --oneline | wc -l");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2"), std::string::npos) << r.out;
}

TEST_F(TarnmountTest, FioVerifiesParallelWriters) {
  if (!fs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is not installed";
  MOUNT_OR_RETURN(mnt, "share");
  RunResult r = sh("fio --name=verify --directory=" + mnt.string() +
                   " --numjobs=4 --size=2m --bs=64k --rw=randwrite --ioengine=psync --fallocate=none"
                   " --verify=crc32c --verify_fatal=1 --do_verify=1 --verify_state_save=0 --group_reporting --output-format=terse");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The jobs' files were written through the server.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(share_)) files += entry.path().filename().string().rfind("verify", 0) == 0;
  EXPECT_EQ(files, 4u);
}

TEST_F(TarnmountTest, RenamesRemovalsAndTheReadOnlyBit) {
  MOUNT_OR_RETURN(mnt, "share");
  write_file(mnt / "a.txt", "new content");
  write_file(mnt / "b.txt", "old");
  // rename(2) over an existing file replaces it; renameat2 without replace refuses.
  ASSERT_EQ(::rename((mnt / "a.txt").c_str(), (mnt / "b.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(read_file(share_ / "b.txt"), "new content");
  EXPECT_FALSE(fs::exists(share_ / "a.txt"));
  write_file(mnt / "c.txt", "c");
  EXPECT_EQ(::renameat2(AT_FDCWD, (mnt / "c.txt").c_str(), AT_FDCWD, (mnt / "b.txt").c_str(), RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(share_ / "b.txt"), "new content");

  // Folders: made, moved with their content, refused when not empty or already there.
  ASSERT_EQ(::mkdir((mnt / "d").c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((mnt / "d").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  write_file(mnt / "d" / "inner", "x");
  ASSERT_EQ(::rename((mnt / "d").c_str(), (mnt / "e").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(read_file(share_ / "e" / "inner"), "x");
  EXPECT_EQ(::rmdir((mnt / "e").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(::open((mnt / "missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::rmdir((mnt / "b.txt").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // The server's full paths end at 259 characters.
  EXPECT_EQ(::open((mnt / std::string(250, 'n')).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // chmod a-w is the read-only attribute on the server, and writes are refused then.
  ASSERT_EQ(::chmod((mnt / "b.txt").c_str(), 0444), 0) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(::stat((share_ / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
  ASSERT_EQ(::stat((mnt / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  {
    // The server opens it (as root may) but refuses every write.
    const int fd = ::open((mnt / "b.txt").c_str(), O_WRONLY);
    EXPECT_TRUE(fd == -1 ? errno == EACCES : ::pwrite(fd, "x", 1, 0) == -1 && errno == EACCES);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_EQ(read_file(share_ / "b.txt"), "new content");
  // ... yet the folder decides about renames and unlinks, as POSIX has it.
  ASSERT_EQ(::rename((mnt / "b.txt").c_str(), (mnt / "f.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::stat((mnt / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(::unlink((mnt / "f.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_FALSE(fs::exists(share_ / "f.txt"));

  // Owners and times are accepted without effect.
  EXPECT_EQ(::chown((mnt / "c.txt").c_str(), 0, 0), 0);
  EXPECT_EQ(::utimensat(AT_FDCWD, (mnt / "c.txt").c_str(), nullptr, 0), 0);

  // A file unlinked while open stays readable through the open descriptor.
  const int fd = ::open((mnt / "c.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink((mnt / "c.txt").c_str()), 0);
  char byte = 0;
  EXPECT_EQ(::pread(fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'c');
  ::close(fd);
}

TEST_F(TarnmountTest, DfShowsTheDatastoreFigures) {
  MOUNT_OR_RETURN(mnt, "share");
  struct statvfs mounted {};
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(mnt.c_str(), &mounted), 0);
  ASSERT_EQ(::statvfs(share_.c_str(), &disk), 0);
  // The server counts its disk in 4,096-byte units.
  EXPECT_EQ(mounted.f_frsize, 4096u);
  EXPECT_EQ(mounted.f_blocks, uint64_t{disk.f_blocks} * disk.f_frsize / 4096);
  RunResult df = sh("df -P " + mnt.string());
  ASSERT_EQ(df.status, 0) << df.err;
  EXPECT_NE(df.out.find("tarn:share"), std::string::npos) << df.out;
  EXPECT_NE(df.out.find(std::to_string(uint64_t{mounted.f_blocks} * 4)), std::string::npos) << df.out;
}

TEST_F(TarnmountTest, ReadOnlyDatastoreRefusesWrites) {
  MOUNT_OR_RETURN(mnt, "ro");
  EXPECT_EQ(read_file(mnt / "seed.txt"), "seeded\n");
  auto refused = [](int rc) { return rc == -1 && (errno == EROFS || errno == EACCES); };
  EXPECT_TRUE(refused(::open((mnt / "new.txt").c_str(), O_WRONLY | O_CREAT, 0644)));
  EXPECT_TRUE(refused(::open((mnt / "seed.txt").c_str(), O_WRONLY)));
  EXPECT_TRUE(refused(::mkdir((mnt / "d").c_str(), 0755)));
  EXPECT_TRUE(refused(::unlink((mnt / "seed.txt").c_str())));
  EXPECT_TRUE(refused(::rename((mnt / "seed.txt").c_str(), (mnt / "moved.txt").c_str())));
  EXPECT_TRUE(refused(::truncate((mnt / "seed.txt").c_str(), 0)));
  EXPECT_EQ(read_file(ro_ / "seed.txt"), "seeded\n");
  EXPECT_FALSE(fs::exists(ro_ / "new.txt"));
}

TEST_F(TarnmountTest, ReconnectsAfterTheServerRestarts) {
  MOUNT_OR_RETURN(mnt, "share", {"-o", "timeout=3"});
  write_file(mnt / "kept.txt", "kept");
  // Close-on-exec: the daemon started below must not inherit it.
  const int fd = ::open((mnt / "kept.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(daemon_->stop(), 0);
  // Without a server an operation fails with EIO; it does not hang.
  struct stat st {};
  EXPECT_EQ(::stat((mnt / "other.txt").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  daemon_->start();
  // A new connection, logged in and mounted again; the open file is opened again by its path.
  EXPECT_EQ(read_file(mnt / "kept.txt"), "kept");
  char bytes[4] = {};
  EXPECT_EQ(::pread(fd, bytes, 4, 0), 4);
  EXPECT_EQ(std::string(bytes, 4), "kept");
  ::close(fd);
}

TEST_F(TarnmountTest, EncryptedFilesShowTheirLogicalContent) {
  MOUNT_OR_RETURN(mnt, "share");
  // A file marked encrypted through the client library: a 512-byte header before its content.
  client::Client c(std::chrono::seconds(10));
  ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(daemon_->port())));
  ASSERT_TRUE(c.login(u"alice", u"pw").ok());
  auto ds = c.mount(u"share");
  ASSERT_TRUE(ds.ok());
  auto opened = client::open_file(c, ds.value, u"\\enc.bin", client::kCreateNew);
  ASSERT_TRUE(opened.ok()) << opened.status;
  ASSERT_TRUE(client::set_file_encryption(c, ds.value, opened.value, true, {}).ok());
  const std::string content = "ciphertext bytes";
  ASSERT_TRUE(client::write_file(c, ds.value, opened.value, 0,
                                 std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()))
                  .ok());
  ASSERT_TRUE(client::close_file(c, ds.value, opened.value).ok());
  ASSERT_EQ(fs::file_size(share_ / "enc.bin"), 512 + content.size());

  EXPECT_EQ(fs::file_size(mnt / "enc.bin"), content.size());
  EXPECT_EQ(read_file(mnt / "enc.bin"), content);
  // Appending through the mount lands after the logical end, behind the header.
  const int fd = ::open((mnt / "enc.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, "!", 1, static_cast<off_t>(content.size())), 1);
  ::close(fd);
  EXPECT_EQ(read_file(mnt / "enc.bin"), content + "!");
  EXPECT_EQ(fs::file_size(share_ / "enc.bin"), 512 + content.size() + 1);
}

TEST_F(TarnmountTest, DedicatedDatastoreKeepsRenamesInTheUsersFolder) {
  MOUNT_OR_RETURN(mnt, "homes", {"-o", "dedicated"});
  const fs::path own = home_.path() / "homes" / "alice";
  write_file(mnt / "a.txt", "mine");
  EXPECT_EQ(read_file(own / "a.txt"), "mine");
  ASSERT_EQ(::mkdir((mnt / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::rename((mnt / "a.txt").c_str(), (mnt / "sub" / "b.txt").c_str()), 0) << std::strerror(errno);
  EXPECT_EQ(read_file(own / "sub" / "b.txt"), "mine");
  EXPECT_FALSE(fs::exists(home_.path() / "homes" / "sub"));
}

}  // namespace
}  // namespace tarnwell::test
