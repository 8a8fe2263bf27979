// Access levels at mount: per user through groups, per client address through filter rules.
#include "tests/store/store_fixture.h"

namespace tarnwell::test {
namespace {

constexpr int kUnchanged = 7;  // a level the store never sets: shows it was left alone

// alice: full + readonly groups; bob: full group; carol: no group; erin: only the group linked to
// the other datastore. Datastore "main" links full (0) and readonly (2); "other" links blocked (3).
// Rules of main: .1 full, .2 read-only and full (two rules), .3 none; .5 is server-wide, .6 other's.
class AccessTest : public StoreTest {
 protected:
  void SetUp() override {
    main_ = add_datastore("main");
    other_ = add_datastore("other");
    for (const char* group : {"full", "readonly", "blocked", "unlinked"}) add_group(group);
    for (const char* user : {"alice", "bob", "carol", "erin"}) add_user(user);
    ASSERT_EQ(linkusergroup("alice", "full"), 0);
    ASSERT_EQ(linkusergroup("alice", "readonly"), 0);
    ASSERT_EQ(linkusergroup("alice", "unlinked"), 0);
    ASSERT_EQ(linkusergroup("bob", "full"), 0);
    ASSERT_EQ(linkusergroup("erin", "blocked"), 0);
    ASSERT_EQ(linknfstargetchap(main_, "full", 0, 0), 0);
    ASSERT_EQ(linknfstargetchap(main_, "readonly", 0, 2), 0);
    ASSERT_EQ(linknfstargetchap(other_, "blocked", 0, 3), 0);

    const int owner = main_ + ROSTERY_DATASTORE_FILTER_OWNER;
    add_filter(owner, "10.0.0.1", 0);
    add_filter(owner, "10.0.0.2", 2);
    add_filter(owner, "10.0.0.2", 0);
    add_filter(owner, "10.0.0.3", 3);
    add_filter(0, "10.0.0.5", 0);
    add_filter(other_ + ROSTERY_DATASTORE_FILTER_OWNER, "10.0.0.6", 0);
  }

  int32_t main_ = 0;
  int32_t other_ = 0;
};

TEST_F(AccessTest, UserLevelIsTheLargestOfTheLinkedGroups) {
  struct Case {
    const char* user;
    bool other;  // ask about "other" instead of "main"
    int result;
    int level;
  } cases[] = {
      {"alice", false, 0, 2},                  // full and read-only: read-only wins
      {"ALICE", false, 0, 2},                  // the name ignoring case
      {"bob", false, 0, 0},
      {"carol", false, 0, kUnchanged},         // in no group
      {"erin", false, 0, kUnchanged},          // in a group of another datastore only
      {"erin", true, 0, 3},
      {"alice", true, 0, kUnchanged},
      {"mallory", false, ROSTERY_ERR_NOT_FOUND, kUnchanged},
      {"", false, ROSTERY_ERR_NOT_FOUND, kUnchanged},  // anonymous
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.other ? " on other" : " on main"));
    int level = kUnchanged;
    EXPECT_EQ(getnfstargetuseraccess(c.other ? other_ : main_, c.user, &level), c.result);
    EXPECT_EQ(level, c.level);
  }
  int level = kUnchanged;
  EXPECT_EQ(getnfstargetuseraccess(main_ + other_ + 100, "alice", &level), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(level, kUnchanged);
}

TEST_F(AccessTest, FilterLevelIsThatOfTheDatastoresMatchingRules) {
  struct Case {
    const char* address;
    int level;
  } cases[] = {
      {"10.0.0.1", 0},
      {"10.0.0.2", 2},  // two rules: the larger wins
      {"10.0.0.3", 3},
      {"10.0.0.5", 3},  // a server-wide rule does not count for the datastore
      {"10.0.0.6", 3},  // nor another datastore's rule
      {"10.0.0.9", 3},  // no rule
      {"1.0.0.10", 3},  // the byte order matters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    int level = kUnchanged;
    EXPECT_EQ(GetNFSFilterAccess(main_, ipv4(c.address), &level), 0);
    EXPECT_EQ(level, c.level);
  }
  int level = 0;
  EXPECT_EQ(GetNFSFilterAccess(main_ + other_ + 100, ipv4("10.0.0.1"), &level), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(level, 3) << "an unknown datastore grants nothing";
}

TEST_F(AccessTest, GroupLinksCanBeChangedAndRemoved) {
  int32_t readonly = group_id("readonly");
  int level = kUnchanged;
  ASSERT_EQ(getnfstargetchapaccess(main_, readonly, 0, &level), 0);
  EXPECT_EQ(level, 2);

  ASSERT_EQ(linknfstargetchap(main_, "READONLY", 0, 0), 0) << "relinking changes the level";
  ASSERT_EQ(getnfstargetchapaccess(main_, readonly, 0, &level), 0);
  EXPECT_EQ(level, 0);
  level = kUnchanged;
  ASSERT_EQ(getnfstargetuseraccess(main_, "alice", &level), 0);
  EXPECT_EQ(level, 0);

  level = kUnchanged;
  EXPECT_EQ(getnfstargetchapaccess(main_, group_id("blocked"), 0, &level), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(level, kUnchanged);

  ASSERT_EQ(unlinkallnfstargetchap(main_), 0);
  ASSERT_EQ(getnfstargetuseraccess(main_, "alice", &level), 0);
  EXPECT_EQ(level, kUnchanged);
  ASSERT_EQ(getnfstargetuseraccess(other_, "erin", &level), 0);
  EXPECT_EQ(level, 3) << "the other datastore keeps its links";
}

}  // namespace
}  // namespace tarnwell::test
