// Users and groups: names ignoring case, passwords, quotas, memberships.
#include <cstring>

#include "tests/store/store_fixture.h"

namespace tarnwell::test {
namespace {

class AccountsTest : public StoreTest {};

// The buffer is first filled with 'x' so that any byte the call fails to write shows up. The
// result is read up to the first zero, so it depends on checkuseraccess writing a terminator.
std::string password_of(const char* user, int* result) {
  char password[256];
  std::memset(password, 'x', sizeof password);
  *result = checkuseraccess(user, password);
  return password;
}

TEST_F(AccountsTest, NamesAreUniqueAndFoundIgnoringCase) {
  int32_t id = add_user("Alice", "secret");
  // Adding with id -1 under a name that differs only in case is refused as a duplicate.
  EXPECT_EQ(addedituser(-1, "aLICE", "other", 0, "", 0), ROSTERY_ERR_EXISTS);
  int result = 0;
  EXPECT_EQ(password_of("ALICE", &result), "secret");
  EXPECT_EQ(result, 0);

  char name[256] = {};
  unsigned length = 0;
  // The reported length, 5 for "Alice", does not count the terminator.
  ASSERT_EQ(getusername(id, name, sizeof name, &length), 0);
  EXPECT_STREQ(name, "Alice") << "the store keeps the spelling it was given";
  EXPECT_EQ(length, 5u);

  add_group("Staff");
  EXPECT_EQ(addeditgroup(-1, "STAFF", 0), ROSTERY_ERR_EXISTS);
  EXPECT_EQ(linkusergroup("alice", "staff"), 0);
  EXPECT_EQ(linkusergroup("alice", "Staff"), 0) << "linking a member again is harmless";
  EXPECT_EQ(list_all(users_of("sTaFf")), std::vector<int32_t>{id});
}

TEST_F(AccountsTest, UnknownUserGetsTwoAndAnEmptyPassword) {
  add_user("bob", "pw");
  // "bob2" shows that a name which merely starts with a known name does not match, and "" covers
  // an empty name.
  for (const char* user : {"mallory", "", "bob2"}) {
    SCOPED_TRACE(user);
    char password[256];
    std::memset(password, 'x', sizeof password);
    EXPECT_EQ(checkuseraccess(user, password), ROSTERY_UNKNOWN_USER);
    // All 256 bytes are compared, not just up to the first zero, so every byte must have been
    // cleared.
    EXPECT_EQ(std::string(password, sizeof password), std::string(256, '\0'))
        << "no stale bytes are left for a caller that ignores the result";
  }
}

TEST_F(AccountsTest, EditRenamesAndChangesThePassword) {
  int32_t id = add_user("carol", "old");
  add_user("dave");
  // The rename is refused because DAVE matches dave, another user, when case is ignored.
  EXPECT_EQ(addedituser(id, "DAVE", "new", 0, "", 0), ROSTERY_ERR_EXISTS);
  ASSERT_EQ(addedituser(id, "Caroline", "new", 0, "", 0), 0);
  EXPECT_EQ(addedituser(id, "caroline", "new", 0, "", 0), 0) << "a user may change the case of its own name";
  int result = 0;
  EXPECT_EQ(password_of("CAROLINE", &result), "new");
  // After the rename the old name is unknown.
  password_of("carol", &result);
  EXPECT_EQ(result, ROSTERY_UNKNOWN_USER);
  EXPECT_EQ(user_id("caroline"), id);
}

TEST_F(AccountsTest, QuotasAreBytesByIdAndByName) {
  int32_t id = add_user("erin");
  long long quota = -5;
  ASSERT_EQ(getuserquote(id, &quota), 0);
  EXPECT_EQ(quota, 0) << "a new user has no quota";
  // 5 << 40 is 5,497,558,138,880, larger than 32 bits can hold, so the quota must keep its full 64
  // bits.
  const long long five_terabytes = 5LL << 40;
  ASSERT_EQ(setuserquote(id, five_terabytes), 0);
  ASSERT_EQ(getuserquote2("ERIN", &quota), 0);
  EXPECT_EQ(quota, five_terabytes);
  // -1 is stored and read back unchanged.
  ASSERT_EQ(setuserquote(id, -1), 0);
  ASSERT_EQ(getuserquote(id, &quota), 0);
  EXPECT_EQ(quota, -1);

  quota = 1234;
  EXPECT_EQ(getuserquote2("nobody", &quota), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(quota, 1234) << "a failed lookup leaves the caller's quota alone";
}

TEST_F(AccountsTest, GroupNamesOfAUserAreCommaJoined) {
  add_user("frank");
  add_group("zeta");
  add_group("Alpha");
  char text[256];
  ASSERT_EQ(getusergroupnames("frank", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  ASSERT_EQ(linkusergroup("frank", "zeta"), 0);
  ASSERT_EQ(linkusergroup("frank", "alpha"), 0);
  ASSERT_EQ(getusergroupnames("FRANK", text, sizeof text), 0);
  // Alpha comes before zeta, although zeta was created and linked first.
  EXPECT_STREQ(text, "Alpha,zeta");
  char small[6];
  // "Alpha,zeta" needs 11 bytes with its terminator, so a 6-byte buffer gets ROSTERY_MORE_DATA.
  EXPECT_EQ(getusergroupnames("frank", small, sizeof small), ROSTERY_MORE_DATA);
  EXPECT_EQ(getusergroupnames("nobody", text, sizeof text), ROSTERY_ERR_NOT_FOUND);
}

TEST_F(AccountsTest, DeletingUsersAndGroupsTakesTheirLinks) {
  int32_t grace = add_user("grace");
  int32_t heidi = add_user("heidi");
  int32_t team = add_group("team");
  int32_t datastore = add_datastore("d");
  ASSERT_EQ(linkusergroup("grace", "team"), 0);
  ASSERT_EQ(linkusergroup("heidi", "team"), 0);
  ASSERT_EQ(linknfstargetchap(datastore, "team", 0, 2), 0);

  ASSERT_EQ(deleteuser(grace), 0);
  EXPECT_EQ(list_all(users_of("team")), std::vector<int32_t>{heidi});
  // Deleting the same user a second time finds nothing.
  EXPECT_EQ(deleteuser(grace), ROSTERY_ERR_NOT_FOUND);

  // unlinkalluser takes a group id and removes all of that group's members.
  ASSERT_EQ(unlinkalluser(team), 0);
  EXPECT_TRUE(list_all(users_of("team")).empty());
  EXPECT_EQ(user_id("heidi"), heidi) << "unlinking keeps the users";

  ASSERT_EQ(linkusergroup("heidi", "team"), 0);
  ASSERT_EQ(deletegroup(team), 0);
  char text[256];
  ASSERT_EQ(getusergroupnames("heidi", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  // Deleting the group also removed its link to the datastore.
  EXPECT_TRUE(list_all([datastore](void* b, unsigned s, unsigned* n) {
                return getnfstargetgroups(datastore, b, s, n);
              }).empty());
  // A new group of the same name starts without the old one's members or links.
  add_group("team");
  EXPECT_TRUE(list_all(users_of("team")).empty());
}

TEST_F(AccountsTest, NameBuffersThatAreTooSmall) {
  int32_t id = add_user("ivan-the-long-named");
  char name[8];
  std::memset(name, 'x', sizeof name);
  unsigned length = 0;
  EXPECT_EQ(getusername(id, name, sizeof name, &length), ROSTERY_MORE_DATA);
  // The length reported is 19 characters, so the caller needs 20 bytes with the terminator. The
  // 8-byte buffer is left untouched.
  EXPECT_EQ(length, 19u) << "the length tells the size needed (plus the terminator)";
  EXPECT_EQ(name[0], 'x');
  char exact[20];
  // A buffer of exactly 20 bytes succeeds, and the length pointer may be null.
  EXPECT_EQ(getusername(id, exact, sizeof exact, nullptr), 0);
  EXPECT_STREQ(exact, "ivan-the-long-named");

  int32_t group = add_group("a-long-group-name");
  EXPECT_EQ(getgroupname(group, name, sizeof name), ROSTERY_MORE_DATA);
  EXPECT_EQ(name[0], 'x');
}

TEST_F(AccountsTest, LongestNameAndPasswordFitTheCallersBuffers) {
  std::string name(255, 'n');
  std::string password(255, 'p');
  // 255 bytes is the longest accepted; bad_input_test refuses 256. With the terminator, both name
  // and password fill a 256-byte buffer exactly.
  int32_t id = add_user(name, password);
  ASSERT_GT(id, 0);
  char text[256];
  unsigned length = 0;
  ASSERT_EQ(getusername(id, text, sizeof text, &length), 0);
  EXPECT_EQ(std::string(text), name);
  int result = 0;
  EXPECT_EQ(password_of(name.c_str(), &result), password);
}

}  // namespace
}  // namespace tarnwell::test
