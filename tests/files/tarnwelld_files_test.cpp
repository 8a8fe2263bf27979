// The file service of a real tarnwelld over TCP, through the client library and tarn: a login,
// a mount, files moved both ways, and the handles of a connection that drops.
#include <gtest/gtest.h>

#include <filesystem>

#include "client/client.h"
#include "client/file_calls.h"
#include "tests/support/daemon.h"

namespace tarnwell::test {
namespace {

// A real daemon in a temporary home: user alice in group staff, with the group linked at level 0
// to a plain datastore "share" and a dedicated one "homes".
class TarnwelldFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = home_.path() / "share";
    daemon_ = std::make_unique<Daemon>(home_);
    daemon_->add_user("alice", "pw");
    daemon_->add_group("staff");
    daemon_->add_member("alice", "staff");
    const int32_t id = daemon_->add_datastore({.name = "share", .path = share_.string(), .check_flags = 1});
    daemon_->link_group(id, "staff", 0);
    const int32_t homes = daemon_->add_datastore(
        {.name = "homes", .path = (home_.path() / "homes").string(), .dedicated = true, .check_flags = 1});
    daemon_->link_group(homes, "staff", 0);
    daemon_->start();
  }
  // stop() is checked only when a daemon process exists, so a SetUp that failed before start does
  // not add a failure here.
  void TearDown() override {
    if (daemon_ && daemon_->process()) {
      EXPECT_EQ(daemon_->stop(), 0);
    }
  }

  // A connection logged in as alice with the share mounted.
  std::unique_ptr<client::Client> connect(uint64_t* datastore) {
    // Connects over loopback to the daemon's port, logs in as alice, mounts the share and writes
    // the mount's datastore handle to *datastore.
    auto c = std::make_unique<client::Client>(std::chrono::seconds(20));
    EXPECT_TRUE(c->connect("127.0.0.1", static_cast<uint16_t>(daemon_->port()))) << c->error();
    EXPECT_TRUE(c->login(u"alice", u"pw").ok());
    auto mounted = c->mount(u"share");
    EXPECT_TRUE(mounted.ok()) << mounted.status;
    *datastore = mounted.value;
    return c;
  }

  RunResult tarn(const std::vector<std::string>& args, const std::string& input = {}) {
    // Port and user go before the command's own arguments, and the password is passed through
    // TARN_PASSWORD in an environment taken from the temporary home.
    std::vector<std::string> all = {"-p", std::to_string(daemon_->port()), "-u", "alice"};
    all.insert(all.end(), args.begin(), args.end());
    auto env = home_.env();
    env["TARN_PASSWORD"] = "pw";
    return run(bin_dir() / "tarn", all, env, input);
  }

  TempHome home_;
  std::filesystem::path share_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(TarnwelldFilesTest, FilesThroughTheClientLibrary) {
  uint64_t ds = 0;
  auto c = connect(&ds);
  auto opened = client::open_file(*c, ds, u"\\dir\\a.bin", client::kCreateNew);
  EXPECT_EQ(opened.status, 3);  // no such folder yet
  // Creates \dir as a folder with kOpenAlways and the directory flag, so the second kCreateNew
  // inside it succeeds.
  ASSERT_TRUE(client::open_file(*c, ds, u"\\dir", client::kOpenAlways, client::kDirectoryFlag).ok());
  opened = client::open_file(*c, ds, u"\\dir\\a.bin", client::kCreateNew);
  ASSERT_TRUE(opened.ok()) << opened.status;
  const uint64_t h = opened.value;

  // A write of the largest size a request carries, and reads of the largest a reply carries.
  std::vector<uint8_t> data(client::kMaxWrite);
  // Byte i is (i * 7 + i / 251) truncated to 8 bits, e.g. i = 300 gives 2101, stored as 53.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  auto written = client::write_file(*c, ds, h, 0, data);
  ASSERT_TRUE(written.ok()) << written.status << written.error;
  EXPECT_EQ(written.value, data.size());
  // A read of kMaxRead from offset 0 must return exactly the written bytes, since the file ends
  // after data.size() bytes.
  auto back = client::read_file(*c, ds, h, 0, client::kMaxRead);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value == data);
  // A read starting at the file's end gets status 38.
  EXPECT_EQ(client::read_file(*c, ds, h, data.size(), 10).status, 38);

  // Encrypting grows the file on disk by exactly 512 bytes while query_info still reports the
  // logical size; decrypting brings the disk size back to the data's size.
  ASSERT_TRUE(client::set_file_encryption(*c, ds, h, true, {}).ok());
  EXPECT_EQ(std::filesystem::file_size(share_ / "dir/a.bin"), data.size() + 512);
  auto info = client::query_info(*c, ds, h);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.size, data.size());
  EXPECT_TRUE(client::query_file_encryption(*c, ds, h).value.encrypted);
  ASSERT_TRUE(client::set_file_encryption(*c, ds, h, false, {}).ok());
  EXPECT_EQ(std::filesystem::file_size(share_ / "dir/a.bin"), data.size());

  // The handle follows the rename, so set_size through it truncates b.bin to 10 bytes.
  ASSERT_TRUE(client::rename_file(*c, ds, h, u"\\dir\\b.bin", false).ok());
  ASSERT_TRUE(client::set_size(*c, ds, h, 10).ok());
  EXPECT_EQ(std::filesystem::file_size(share_ / "dir/b.bin"), 10u);
  EXPECT_TRUE(client::close_file(*c, ds, h).ok());
  // A second close of the same handle still reports success.
  EXPECT_TRUE(client::close_file(*c, ds, h).ok());
}

TEST_F(TarnwelldFilesTest, HandlesOfADroppedConnectionAreClosed) {
  write_file(share_ / "f.txt", "shared");
  uint64_t ds = 0;
  auto first = connect(&ds);
  // Both connections log in as alice and mount the same share, so ds holds the same datastore
  // handle twice.
  auto second = connect(&ds);
  auto opened = client::open_file(*first, ds, u"\\f.txt", client::kOpenExisting);
  ASSERT_TRUE(opened.ok());
  auto own = client::open_file(*second, ds, u"\\f.txt", client::kOpenExisting);
  ASSERT_TRUE(own.ok());
  // Usable from the other connection while its owner is there ...
  auto read = client::read_file(*second, ds, opened.value, 0, 100);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(read.value.begin(), read.value.end()), "shared");
  // ... and gone once the owner's connection ends; the other connection's own handle stays.
  first->close();
  // The server closes the dropped connection's handles on its own time, so the test polls until
  // the read through that handle fails with status 6.
  EXPECT_TRUE(wait_until([&] { return client::read_file(*second, ds, opened.value, 0, 1).status == 6; }));
  EXPECT_TRUE(client::read_file(*second, ds, own.value, 0, 1).ok());
}

TEST_F(TarnwelldFilesTest, ADedicatedUserWorksInTheFolderMountMade) {
  client::Client c(std::chrono::seconds(20));
  ASSERT_TRUE(c.connect("127.0.0.1", static_cast<uint16_t>(daemon_->port())));
  // The login uses ALICE, yet the files land in homes/alice, the folder mount made.
  ASSERT_TRUE(c.login(u"ALICE", u"pw").ok());  // names are looked up ignoring case
  auto mounted = c.mount(u"homes");
  ASSERT_TRUE(mounted.ok());
  // In the dedicated datastore the client path \mine.txt resolves to homes/alice/mine.txt.
  auto opened = client::open_file(c, mounted.value, u"\\mine.txt", client::kCreateNew);
  ASSERT_TRUE(opened.ok()) << opened.status;
  const std::string text = "in alice's folder";
  ASSERT_TRUE(client::write_file(c, mounted.value, opened.value, 0,
                                 {reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok());
  EXPECT_EQ(read_file(home_.path() / "homes/alice/mine.txt"), text);
  // A rename target must name the user's own folder: \alice\renamed.txt succeeds, \bob\renamed.txt
  // is refused with status 5 and the file stays at its renamed path.
  EXPECT_EQ(client::rename_file(c, mounted.value, opened.value, u"\\alice\\renamed.txt", false).status, 0);
  EXPECT_EQ(client::rename_file(c, mounted.value, opened.value, u"\\bob\\renamed.txt", false).status, 5);
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "homes/alice/renamed.txt"));
}

TEST_F(TarnwelldFilesTest, TarnCommands) {
  TempDir local;
  // 3 MiB of 'q' followed by "end", so a transfer that loses or cuts its last bytes shows in the
  // comparison.
  const std::string big(3 << 20, 'q');
  write_file(local.path() / "big.txt", big + "end");
  auto put = tarn({"put", "share", (local.path() / "big.txt").string(), "docs/big.txt"});
  // put into a missing folder ends with exit status 1; it succeeds once docs exists.
  EXPECT_EQ(put.status, 1) << put.err;  // no docs folder yet
  std::filesystem::create_directory(share_ / "docs");
  put = tarn({"put", "share", (local.path() / "big.txt").string(), "docs/big.txt"});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(read_file(share_ / "docs/big.txt"), big + "end");

  auto get = tarn({"get", "share", "docs/big.txt", (local.path() / "copy.txt").string()});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(read_file(local.path() / "copy.txt"), big + "end");

  write_file(share_ / "docs/small.txt", "small text");
  // cat takes a backslash path where put and get took forward slashes; both forms reach the same
  // file.
  auto cat = tarn({"cat", "share", "\\docs\\small.txt"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_EQ(cat.out, "small text");

  // Truncating "small text" to 5 bytes leaves "small".
  EXPECT_EQ(tarn({"truncate", "share", "docs/small.txt", "5"}).status, 0);
  EXPECT_EQ(read_file(share_ / "docs/small.txt"), "small");
  EXPECT_EQ(tarn({"mv", "share", "docs/small.txt", "\\docs\\moved.txt"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(share_ / "docs/moved.txt"));

  EXPECT_EQ(tarn({"encrypt", "share", "docs/moved.txt"}).status, 0);
  // The encrypted five-byte file takes 512 + 5 bytes on disk, while stat still reports size 5 and
  // encrypted: yes.
  EXPECT_EQ(std::filesystem::file_size(share_ / "docs/moved.txt"), 512u + 5u);
  EXPECT_EQ(tarn({"encstate", "share", "docs/moved.txt"}).out, "encrypted\n");
  auto stat = tarn({"stat", "share", "docs/moved.txt"});
  EXPECT_NE(stat.out.find("size: 5\n"), std::string::npos) << stat.out;
  EXPECT_NE(stat.out.find("encrypted: yes\n"), std::string::npos) << stat.out;
  EXPECT_EQ(tarn({"decrypt", "share", "docs/moved.txt"}).status, 0);
  EXPECT_EQ(read_file(share_ / "docs/moved.txt"), "small");

  EXPECT_EQ(tarn({"encstate", "share", "docs"}).out, "not encrypted\n");
  // Encrypting a folder leaves a .cfssec file inside it, after which encstate reports the folder
  // as encrypted.
  EXPECT_EQ(tarn({"encrypt", "share", "docs"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(share_ / "docs/.cfssec"));
  EXPECT_EQ(tarn({"encstate", "share", "docs"}).out, "encrypted\n");

  auto missing = tarn({"cat", "share", "nope.txt"});
  EXPECT_EQ(missing.status, 1);
  // A missing file makes cat exit with 1 and report status 2 in its error text.
  EXPECT_NE(missing.err.find("file not found (2)"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tarnwell::test
