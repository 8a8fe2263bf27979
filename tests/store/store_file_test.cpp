// The store file: created on first use, followed across homes, shared by processes and threads.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <thread>

#include "tests/store/store_fixture.h"

namespace tarnwell::test {
namespace {

class StoreFileTest : public StoreTest {};

TEST_F(StoreFileTest, FirstUseCreatesTheFileInTheHomeInWalMode) {
  // The fixture's home is fresh, so no store file exists before the first call.
  ASSERT_FALSE(std::filesystem::exists(home_.store()));
  unsigned bytes = 1;
  // Even a read on a store that does not exist yet returns an empty list and creates the file.
  ASSERT_EQ(getusers("", nullptr, 0, &bytes), 0);
  EXPECT_TRUE(std::filesystem::exists(home_.store()));
  // SQLite keeps a "-wal" file beside a database in WAL mode once it has written, so the write
  // from add_user makes it appear.
  add_user("alice");
  EXPECT_TRUE(std::filesystem::exists(home_.path() / "rostery.db-wal"))
      << "WAL lets the services read while the admin tool writes";
}

TEST_F(StoreFileTest, FollowsTheHomeFromCallToCall) {
  add_user("in-first");
  {
    // A new home during the test switches the store the next call uses.
    TempHome second;
    EXPECT_TRUE(list_all(users_of("")).empty()) << "a new home has a new store";
    add_user("in-second");
    // user_id answers 0 when no user has that name.
    EXPECT_EQ(user_id("in-first"), 0);
  }
  // Back in the first home (the second one and its file are gone).
  EXPECT_GT(user_id("in-first"), 0);
  EXPECT_EQ(user_id("in-second"), 0);

  // ROSTERY_DB wins over the home.
  TempDir elsewhere;
  // The last argument 1 makes setenv overwrite; ROSTERY_DB names the store file itself.
  setenv("ROSTERY_DB", (elsewhere.path() / "other.db").c_str(), 1);
  EXPECT_EQ(user_id("in-first"), 0);
  // The store is created at the path ROSTERY_DB names, not in the home.
  EXPECT_TRUE(std::filesystem::exists(elsewhere.path() / "other.db"));
  unsetenv("ROSTERY_DB");
  EXPECT_GT(user_id("in-first"), 0) << "without ROSTERY_DB: <home>/rostery.db";
}

TEST_F(StoreFileTest, UnusableFileFailsEveryCallThenRecovers) {
  TempDir elsewhere;
  struct Case {
    const char* what;
    std::filesystem::path path;
  } cases[] = {
      {"not a database", elsewhere.path() / "garbage.db"},
      {"missing folder", elsewhere.path() / "missing" / "rostery.db"},
      {"a folder", elsewhere.path()},
  };
  // Only the first path gets a file: 8192 bytes that are not a database; the second has no parent
  // folder, and the third is a directory.
  write_file(cases[0].path, std::string(8192, 'g'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("ROSTERY_DB", c.path.c_str(), 1);
    ServerConfig config{};
    // Reads, writes and access checks all fail with ROSTERY_ERR_STORE.
    EXPECT_EQ(LoadServerConfig(&config), ROSTERY_ERR_STORE);
    EXPECT_EQ(addedituser(-1, "alice", "pw", 0, "", 0), ROSTERY_ERR_STORE);
    char password[256];
    EXPECT_EQ(checkuseraccess("alice", password), ROSTERY_ERR_STORE);
    // password starts out uninitialised, so an empty string proves the failing call cleared it.
    EXPECT_EQ(password[0], '\0');
    int level = 0;
    EXPECT_EQ(GetNFSFilterAccess(1, 0, &level), ROSTERY_ERR_STORE);
    // level starts at 0 and must come back as 3, the level the message reads as granting nothing.
    EXPECT_EQ(level, 3) << "a store that cannot be read grants nothing";
  }
  // The 8192 bytes must be unchanged after the failed calls.
  EXPECT_EQ(read_file(cases[0].path), std::string(8192, 'g')) << "a foreign file is not overwritten";
  // Pointing back at the home's store works at once, so a failed open is not kept for later calls.
  setenv("ROSTERY_DB", home_.store().c_str(), 1);
  ServerConfig config{};
  EXPECT_EQ(LoadServerConfig(&config), 0);
  EXPECT_EQ(config.port, 6260);
}

// Children that add entries at once: every add must land, and a name wanted by all goes to exactly
// one of them. Once on a store none of them has created yet, once on a store the parent has open
// (the children inherit that connection and must not use it).
void write_from_children_at_once(bool parent_opens_first) {
  // Four children adding 60 of each kind gives 240 users, groups and rules, besides "shared" and
  // "parent".
  constexpr int kChildren = 4;
  constexpr int kEach = 60;
  TempHome home;
  // Writing before fork opens the store in the parent, so the children inherit that connection.
  if (parent_opens_first) add_user("parent");
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, failures are counted and sent back in the exit status rather than through
    // gtest assertions.
    if (pid == 0) {
      int failures = 0;
      // Every child adds "shared"; exactly one may get 0 and the rest ROSTERY_ERR_EXISTS, and any
      // other result counts as a failure.
      int shared = addedituser(-1, "shared", "pw", 0, "", 0);
      if (shared != 0 && shared != ROSTERY_ERR_EXISTS) ++failures;
      for (int i = 0; i < kEach; ++i) {
        std::string name = "c" + std::to_string(child) + "-" + std::to_string(i);
        if (addedituser(-1, name.c_str(), "pw", 0, "", 0) != 0) ++failures;
        AddressRecord rule{};
        rule.id = -1;
        // child << 16 | i is unique per child and i; for example child 3 and i 59 give 3 × 65536 +
        // 59 = 196667.
        rule.address = static_cast<uint32_t>(child << 16 | i);
        if (addeditfilter(0, &rule) != 0 || rule.id <= 0) ++failures;
        if (addeditgroup(-1, ("g" + name).c_str(), 0) != 0) ++failures;
        if (linkusergroup(name.c_str(), ("g" + name).c_str()) != 0) ++failures;
      }
      // _exit ends the child here, so it never returns into the test and runs no destructor or
      // exit handler a second time.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child's store call failed";
  }
  // One user per add, plus "shared" and, when the parent wrote first, "parent".
  EXPECT_EQ(list_all(users_of("")).size(), static_cast<size_t>(kChildren * kEach + 1 + (parent_opens_first ? 1 : 0)));
  EXPECT_EQ(list_all(all_groups()).size(), size_t{kChildren * kEach});
  std::vector<int32_t> rules = list_all(filters_of(0));
  ASSERT_EQ(rules.size(), size_t{kChildren * kEach});
  std::set<uint32_t> addresses;
  for (int32_t id : rules) {
    AddressRecord rule{};
    rule.id = id;
    ASSERT_EQ(LoadFilter(&rule), 0);
    EXPECT_EQ(rule.id, id);
    addresses.insert(rule.address);
  }
  // Every rule loads under its own id with its own address, so no concurrent add overwrote
  // another.
  EXPECT_EQ(addresses.size(), rules.size());
  char groups[256];
  // "c3-59" is the last child's last user, which must be in exactly the one group it was linked
  // to.
  ASSERT_EQ(getusergroupnames("c3-59", groups, sizeof groups), 0);
  EXPECT_STREQ(groups, "gc3-59");
}

TEST_F(StoreFileTest, ProcessesWritingAtOnceLoseNothing) {
  {
    SCOPED_TRACE("children create the store");
    write_from_children_at_once(false);
  }
  {
    SCOPED_TRACE("children inherit an open store");
    write_from_children_at_once(true);
  }
}

TEST_F(StoreFileTest, ThreadsShareTheConnection) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<int> failures(kThreads, 0);
  {
    // The jthreads join when this block ends, so failures is read only after every thread has
    // finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kEach; ++i) {
          DatastoreRecord record{};
          record.id = -1;
          std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
          // record{} is zeroed, so the widened ASCII name stays terminated.
          std::copy(name.begin(), name.end(), record.name);
          record.path[0] = u'/';
          if (addeditnfstarget(&record) != 0) ++failures[t];
          DatastoreRecord loaded{};
          loaded.id = record.id;
          // The whole record must load back byte for byte while other threads write through the
          // same connection.
          if (LoadNFSTarget(&loaded) != 0 || std::memcmp(&loaded, &record, sizeof record) != 0) ++failures[t];
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  // 4 threads × 50 = 200 datastores, none lost.
  EXPECT_EQ(list_all(GetNFSTargets).size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace tarnwell::test
