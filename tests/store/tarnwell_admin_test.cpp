// tarnwell-admin end to end: the real program on a temporary home, checked through the store.
#include <cstring>

#include "tests/store/store_fixture.h"

namespace tarnwell::test {
namespace {

class AdminTest : public StoreTest {
 protected:
  RunResult admin(const std::vector<std::string>& args, const std::string& input = {}) {
    // The real binary runs with the home's environment, so it works on the same store the
    // in-process calls check.
    return run(bin_dir() / "tarnwell-admin", args, home_.env(), input);
  }
};

std::string password_of(const char* user) {
  char password[256] = {};
  EXPECT_EQ(checkuseraccess(user, password), 0) << user;
  // The password comes back as a std::string copy of the buffer; a failed check leaves it empty
  // and names the user in the failure.
  return password;
}

TEST_F(AdminTest, InitAndConfiguration) {
  RunResult init = admin({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_TRUE(std::filesystem::exists(home_.store()));
  // On first init, stderr says that no administrator is set.
  EXPECT_NE(init.err.find("no administrator"), std::string::npos);
  // A second init still exits 0 on an existing store.
  EXPECT_EQ(admin({"init"}).status, 0) << "init again keeps the store";

  RunResult show = admin({"config", "show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("port: 6260\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("web port: 6280\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("administrator: (none)\n"), std::string::npos) << show.out;

  // Both "--opt value" and "--opt=value" are accepted, and the password comes from stdin.
  RunResult set = admin({"config", "set", "--port", "7000", "--web-port=7001", "--address", "127.0.0.1",
                         "--admin", "root", "--password-stdin"},
                        "s3cret pass\n");
  ASSERT_EQ(set.status, 0) << set.err;
  ServerConfig config;
  ASSERT_EQ(LoadServerConfig(&config), 0);
  EXPECT_EQ(config.port, 7000);
  EXPECT_EQ(config.control_port, 7001);
  EXPECT_EQ(config.address, ipv4("127.0.0.1"));
  // Only the main address was set; the web address stays 0.
  EXPECT_EQ(config.control_address, 0u);
  EXPECT_STREQ(config.admin_name, "root");
  // The newline that ended the stdin input is not part of the stored password.
  EXPECT_STREQ(config.admin_password, "s3cret pass");

  show = admin({"config", "show"});
  EXPECT_NE(show.out.find("administrator: root\n"), std::string::npos) << show.out;
  // show never prints the password.
  EXPECT_EQ(show.out.find("s3cret"), std::string::npos) << "the password is never printed";

  ASSERT_EQ(admin({"config", "set", "--password", "other"}).status, 0);
  ASSERT_EQ(LoadServerConfig(&config), 0);
  EXPECT_STREQ(config.admin_password, "other");
  EXPECT_STREQ(config.admin_name, "root") << "options not given stay as they were";
  EXPECT_EQ(config.port, 7000);
}

TEST_F(AdminTest, UsersAndGroups) {
  ASSERT_EQ(admin({"group", "add", "staff"}).status, 0);
  ASSERT_EQ(admin({"group", "add", "ops"}).status, 0);
  // "OPS" names the group "ops", so group names are expected to match case-insensitively; "1M" is
  // 1024 × 1024 = 1048576 bytes.
  RunResult add = admin({"user", "add", "alice", "--password", "pw1", "--quota", "1M", "--group", "staff",
                         "--group", "OPS"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(password_of("alice"), "pw1");
  long long quota = 0;
  ASSERT_EQ(getuserquote2("alice", &quota), 0);
  EXPECT_EQ(quota, 1048576);
  char groups[256];
  ASSERT_EQ(getusergroupnames("alice", groups, sizeof groups), 0);
  // "ops,staff" although "staff" was created first.
  EXPECT_STREQ(groups, "ops,staff");

  // "ALICE" clashes with "alice": names are unique case-insensitively, and this store refusal
  // exits 1.
  RunResult duplicate = admin({"user", "add", "ALICE", "--password", "x"});
  EXPECT_EQ(duplicate.status, 1);
  EXPECT_NE(duplicate.err.find("already taken"), std::string::npos) << duplicate.err;

  RunResult missing_group = admin({"user", "add", "bob", "--password", "pw", "--group", "nosuch"});
  EXPECT_EQ(missing_group.status, 1);
  EXPECT_NE(missing_group.err.find("nosuch"), std::string::npos) << missing_group.err;
  // The unknown group fails the whole add, so bob is not created without his group.
  EXPECT_EQ(user_id("bob"), 0) << "a failed add leaves no half-made user";

  ASSERT_EQ(admin({"user", "add", "bob", "--password-stdin"}, "from stdin\n").status, 0);
  EXPECT_EQ(password_of("bob"), "from stdin");
  ASSERT_EQ(admin({"group", "adduser", "staff", "bob"}).status, 0);
  // Adding an unknown user to a group fails with 1.
  EXPECT_EQ(admin({"group", "adduser", "staff", "nobody"}).status, 1);

  RunResult members = admin({"group", "members", "staff"});
  ASSERT_EQ(members.status, 0);
  // One member name per line.
  EXPECT_EQ(members.out, "alice\nbob\n");
  RunResult groups_list = admin({"group", "list"});
  // Each line is the group name, a tab and its member count, in the order the groups were created.
  EXPECT_EQ(groups_list.out, "staff\t2\nops\t1\n");
  RunResult users_list = admin({"user", "list"});
  // Each line is the user name, a tab, the quota in bytes, a tab and the comma-joined groups; bob
  // has no quota, so 0.
  EXPECT_EQ(users_list.out, "alice\t1048576\tops,staff\nbob\t0\tstaff\n");

  // "Bob" finds "bob".
  ASSERT_EQ(admin({"user", "passwd", "Bob", "new-pw"}).status, 0);
  EXPECT_EQ(password_of("bob"), "new-pw");
  ASSERT_EQ(admin({"user", "quota", "bob", "2G"}).status, 0);
  ASSERT_EQ(getuserquote2("bob", &quota), 0);
  // 2G is 2 × 2^30 = 2147483648 bytes.
  EXPECT_EQ(quota, 2LL << 30);

  ASSERT_EQ(admin({"user", "del", "alice"}).status, 0);
  EXPECT_EQ(user_id("alice"), 0);
  // Deleting a user that is gone exits 1.
  EXPECT_EQ(admin({"user", "del", "alice"}).status, 1);
  ASSERT_EQ(admin({"group", "del", "staff"}).status, 0);
  ASSERT_EQ(getusergroupnames("bob", groups, sizeof groups), 0);
  // Deleting a group also removes bob's membership in it.
  EXPECT_STREQ(groups, "");
}

TEST_F(AdminTest, Datastores) {
  ASSERT_EQ(admin({"group", "add", "readers"}).status, 0);
  ASSERT_EQ(admin({"user", "add", "carol", "--password", "pw", "--group", "readers"}).status, 0);
  TempDir folder;
  // --dedicated and --check-users set flags on the record, and "readers:readonly" links the group
  // with an access level.
  RunResult add = admin({"datastore", "add", "docs", folder.path().string(), "--dedicated", "--check-users",
                         "--group", "readers:readonly"});
  ASSERT_EQ(add.status, 0) << add.err;

  std::vector<int32_t> ids = list_all(GetNFSTargets);
  ASSERT_EQ(ids.size(), 1u);
  DatastoreRecord record{};
  record.id = ids[0];
  ASSERT_EQ(LoadNFSTarget(&record), 0);
  EXPECT_EQ(std::u16string(record.name), u"docs");
  std::string path = folder.path().string();
  // Name and path are stored as UTF-16; the expected path widens each byte of the folder name.
  EXPECT_EQ(std::u16string(record.path), std::u16string(path.begin(), path.end()));
  EXPECT_EQ(record.enabled, 1);
  EXPECT_EQ(record.dedicated, 1);
  // --check-users alone gives check_flags 1.
  EXPECT_EQ(record.check_flags, 1);
  EXPECT_EQ(record.options, 0);
  int level = 3;
  ASSERT_EQ(getnfstargetuseraccess(record.id, "carol", &level), 0);
  // level starts at 3 and must come back as 2, the level carol gets through "readers" with
  // readonly.
  EXPECT_EQ(level, 2);

  RunResult bad_group = admin({"datastore", "add", "more", "/srv/more", "--group", "nosuch:full"});
  EXPECT_EQ(bad_group.status, 1);
  // A missing group fails the add as a whole, so no datastore is left behind.
  EXPECT_EQ(list_all(GetNFSTargets).size(), 1u) << "nothing is added when a group is missing";
  EXPECT_EQ(admin({"datastore", "add", "docs", "/srv/other"}).status, 1) << "names are unique";

  ASSERT_EQ(admin({"datastore", "add", "pub", "/srv/pub", "--readonly", "--check-filters"}).status, 0);
  RunResult list = admin({"datastore", "list"});
  ASSERT_EQ(list.status, 0);
  // The list prints tab-separated fields ending with name, path and the comma-joined flags set at
  // add.
  EXPECT_NE(list.out.find("\tdocs\t" + path + "\tdedicated,check-users\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\tpub\t/srv/pub\treadonly,check-filters\n"), std::string::npos) << list.out;

  ASSERT_EQ(admin({"datastore", "del", "docs"}).status, 0);
  // "pub" is left.
  EXPECT_EQ(list_all(GetNFSTargets).size(), 1u);
  EXPECT_EQ(admin({"datastore", "del", "docs"}).status, 1);
}

TEST_F(AdminTest, WrongUsageExitsWithTwo) {
  RunResult help = admin({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tarnwell-admin"), std::string::npos);
  // --help after a subcommand also exits 0.
  EXPECT_EQ(admin({"user", "list", "--help"}).status, 0);

  // Each case is a missing or extra argument, an out-of-range port, a bad address, a 256-character
  // administrator name, clashing password options, an unknown option or a malformed group level,
  // and each must exit 2.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"init", "extra"},
      {"config"},
      {"config", "set"},
      {"config", "set", "--port", "0"},
      {"config", "set", "--port", "70000"},
      {"config", "set", "--address", "300.1.1.1"},
      {"config", "set", "--admin", std::string(256, 'a')},
      {"config", "set", "--password", "a", "--password-stdin"},
      {"config", "set", "--bogus", "1"},
      {"user"},
      {"user", "add"},
      {"user", "add", "a", "b"},
      {"user", "add", "a", "--quota", "lots"},
      {"user", "add", "a", "--quota", "-5"},
      {"user", "add", "a", "--password"},
      {"user", "quota", "a"},
      {"user", "passwd", "a"},
      {"group", "add"},
      {"group", "adduser", "g"},
      {"datastore", "add", "x"},
      {"datastore", "add", "x", "relative/path"},
      {"datastore", "add", "x", "/srv/x", "--group", "g"},
      {"datastore", "add", "x", "/srv/x", "--group", "g:maybe"},
      {"datastore", "list", "--dedicated"},
  };
  for (const auto& args : cases) {
    std::string line;
    // Each argument is cut to 20 characters for the trace, so the 256-character name does not
    // flood the output.
    for (const auto& arg : args) line += arg.substr(0, 20) + " ";
    SCOPED_TRACE(line);
    RunResult result = admin(args);
    EXPECT_EQ(result.status, 2);
    // The usage message on stderr names the program.
    EXPECT_NE(result.err.find("tarnwell-admin"), std::string::npos);
  }
  // Usage errors are caught before the store is opened, so the home still has no store file.
  EXPECT_FALSE(std::filesystem::exists(home_.store())) << "wrong usage touches no store";
}

TEST_F(AdminTest, UnusableStoreExitsWithOne) {
  auto env = home_.env();
  // The store path's folder does not exist, so the store cannot be created.
  env["ROSTERY_DB"] = (home_.path() / "missing" / "rostery.db").string();
  RunResult result = run(bin_dir() / "tarnwell-admin", {"init"}, env);
  // A store that cannot be opened exits 1, unlike wrong usage, which exits 2.
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot be opened"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace tarnwell::test
