// The folder, volume and inbox commands of tarn against a real tarnwelld.
#include "client/tarn_dirs.h"
#include "tests/files_dirs/dirs_fixture.h"

namespace tarnwell::test {
namespace {

// Runs the tarn command-line binary against the fixture's daemon, as the given user.
class TarnDirsTest : public DirsTest {
 protected:
  // Puts "-p <port> -u <user>" before the command's own arguments. The password goes in
  // TARN_PASSWORD as "pw", the one every fixture user has, on top of the home's environment. The
  // RunResult returned carries the exit status, stdout and stderr.
  RunResult tarn(const std::string& user, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-p", std::to_string(daemon_->port()), "-u", user};
    all.insert(all.end(), args.begin(), args.end());
    auto env = home_.env();
    env["TARN_PASSWORD"] = "pw";
    return run(bin_dir() / "tarn", all, env);
  }
};

TEST_F(TarnDirsTest, FoldersFilesAndListings) {
  write_file(share_ / "notes.txt", std::string(1234, 'n'));
  write_file(share_ / "enc.bin", encrypted_image(std::string(700, 'e'), 700));
  // A failing command exits with 1 and shows the server's status in parentheses on stderr, as the
  // repeated mkdir shows with "(183)".
  EXPECT_EQ(tarn("alice", {"mkdir", "share", "docs/"}).status, 0);
  EXPECT_TRUE(fs::is_directory(share_ / "docs"));
  auto again = tarn("alice", {"mkdir", "share", "docs"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("(183)"), std::string::npos) << again.err;
  write_file(share_ / "docs/inner.txt", "inner");

  // In the ls output, sizes stand between spaces and folder names end in "/". enc.bin shows 700,
  // its logical size, not the 1,212 bytes of its image. "." is listed only with -a.
  auto ls = tarn("alice", {"ls", "share"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(" 1234 "), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("notes.txt\n"), std::string::npos);
  EXPECT_NE(ls.out.find(" 700 "), std::string::npos);  // the logical size
  EXPECT_NE(ls.out.find("d"), std::string::npos);
  EXPECT_NE(ls.out.find("docs/\n"), std::string::npos);
  EXPECT_EQ(ls.out.find(" .\n"), std::string::npos);
  EXPECT_NE(tarn("alice", {"ls", "share", "-a"}).out.find(" ./\n"), std::string::npos);
  // The folder part of the pattern chooses which folder gets listed, so notes.txt in the root is
  // left out.
  auto pattern = tarn("alice", {"ls", "share", "docs/*.txt"});
  EXPECT_EQ(pattern.out.find("notes.txt"), std::string::npos);
  EXPECT_NE(pattern.out.find("inner.txt"), std::string::npos) << pattern.out;

  // The folder still holds inner.txt, so rmdir fails. rm with -n only checks, leaving the file in
  // place. After the real rm and rmdir, a second rm of the same file fails.
  EXPECT_EQ(tarn("alice", {"rmdir", "share", "docs"}).status, 1);  // not empty
  auto check = tarn("alice", {"rm", "share", "docs/inner.txt", "-n"});
  EXPECT_EQ(check.status, 0);
  EXPECT_TRUE(fs::exists(share_ / "docs/inner.txt"));
  EXPECT_EQ(tarn("alice", {"rm", "share", "docs/inner.txt"}).status, 0);
  EXPECT_EQ(tarn("alice", {"rmdir", "share", "docs"}).status, 0);
  EXPECT_FALSE(fs::exists(share_ / "docs"));
  EXPECT_EQ(tarn("alice", {"rm", "share", "docs/inner.txt"}).status, 1);
}

TEST_F(TarnDirsTest, SpaceAndInboxes) {
  ASSERT_EQ(tarn("bob", {"df", "homes"}).status, 0);  // makes bob's folder
  auto df = tarn("alice", {"df", "homes"});
  ASSERT_EQ(df.status, 0) << df.err;
  EXPECT_NE(df.out.find("quota"), std::string::npos) << df.out;
  // kAliceQuota of 10,000,000 bytes divided by 4,096 and rounded down gives 2,441 units, which is
  // 9,998,336 bytes and prints as 9.5M.
  EXPECT_NE(df.out.find("9.5M"), std::string::npos) << df.out;  // 2,441 units of 4 KiB
  // The ro datastore has no quota, so df reports disk figures and marks it read-only.
  auto disk = tarn("alice", {"df", "ro"});
  EXPECT_NE(disk.out.find("disk"), std::string::npos) << disk.out;
  EXPECT_NE(disk.out.find("read-only"), std::string::npos) << disk.out;

  write_file(homes_ / "alice/report.txt", "report");
  EXPECT_EQ(tarn("alice", {"send", "homes", "report.txt", "bob"}).status, 0);
  EXPECT_EQ(read_file(homes_ / "bob/income/alice/report.txt"), "report");
  auto twice = tarn("alice", {"send", "homes", "report.txt", "bob"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_NE(twice.err.find("(80)"), std::string::npos) << twice.err;

  EXPECT_EQ(tarn("alice", {"link", "homes", "report.txt", "bob"}).status, 0);
  auto linked = tarn("bob", {"ls", "homes", "LinkIncome/alice"});
  ASSERT_EQ(linked.status, 0) << linked.err;
  // " 6 " is the length of "report", the size recorded when alice linked the file.
  EXPECT_NE(linked.out.find(" 6 "), std::string::npos) << linked.out;
  EXPECT_NE(linked.out.find("report.txt\n"), std::string::npos) << linked.out;
  // Linking the same name a second time fails, and a recipient holding a path such as "../bob" is
  // refused.
  EXPECT_EQ(tarn("alice", {"link", "homes", "report.txt", "bob"}).status, 1);
  EXPECT_EQ(tarn("alice", {"send", "homes", "report.txt", "../bob"}).status, 1);
}

// Below 1,024 bytes the size is a plain integer. Under ten units it shows one decimal, from ten
// units on none. ~0ULL, just under 16 EiB, shows as 16E.
TEST(HumanSize, UnitsOf1024) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},          {1023, "1023"},           {1024, "1.0K"},           {1536, "1.5K"},
      {10240, "10K"},    {9'998'336, "9.5M"},     {5ULL << 30, "5.0G"},     {~0ULL, "16E"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(client::human_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace tarnwell::test
