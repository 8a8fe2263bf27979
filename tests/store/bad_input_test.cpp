// Bad input gets a clear non-zero result and changes nothing in the store.
#include <algorithm>
#include <cstring>

#include "tests/store/store_fixture.h"

namespace tarnwell::test {
namespace {

class BadInputTest : public StoreTest {
 protected:
  // Each entity here gives a bad case something to collide with or stand next to. The rule owned
  // by docs is addressed as datastore id + ROSTERY_DATASTORE_FILTER_OWNER, and owner 0 marks the
  // server-wide rule.
  void SetUp() override {
    add_user("alice", "pw");
    add_user("bob", "pw");
    add_group("staff");
    ASSERT_EQ(linkusergroup("alice", "staff"), 0);
    datastore_ = add_datastore("docs");
    add_datastore("other");
    ASSERT_EQ(linknfstargetchap(datastore_, "staff", 0, 2), 0);
    rule_ = add_filter(datastore_ + ROSTERY_DATASTORE_FILTER_OWNER, "10.0.0.1", 0);
    add_filter(0, "10.0.0.2", 2);
  }

  int32_t datastore_ = 0;
  int32_t rule_ = 0;
};

// Id -1 asks for a new datastore. The value-initialized record supplies the name's zero
// terminator, so name must be shorter than the array. The path "/" keeps the path non-empty unless
// a case overrides it.
DatastoreRecord datastore_named(const std::u16string& name) {
  DatastoreRecord record{};
  record.id = -1;
  std::copy(name.begin(), name.end(), record.name);
  record.path[0] = u'/';
  return record;
}

TEST_F(BadInputTest, RefusedChangesLeaveTheStoreAsItWas) {
  // 256 bytes is one more than the 255 that accounts_test stores successfully.
  const std::string too_long(256, 'x');
  const int32_t bob = user_id("bob");
  // This id is only assumed to be unused by any user, group, datastore or rule created in SetUp.
  const int32_t unknown = 999999;

  struct Case {
    const char* what;
    int expected;
    std::function<int()> call;
  };
  std::vector<Case> cases = {
      {"user: null name", ROSTERY_ERR_INVALID, [] { return addedituser(-1, nullptr, "pw", 0, "", 0); }},
      {"user: empty name", ROSTERY_ERR_INVALID, [] { return addedituser(-1, "", "pw", 0, "", 0); }},
      {"user: name of 256 bytes", ROSTERY_ERR_INVALID, [&] { return addedituser(-1, too_long.c_str(), "pw", 0, "", 0); }},
      {"user: comma", ROSTERY_ERR_INVALID, [] { return addedituser(-1, "a,b", "pw", 0, "", 0); }},
      {"user: slash", ROSTERY_ERR_INVALID, [] { return addedituser(-1, "../etc", "pw", 0, "", 0); }},
      {"user: backslash", ROSTERY_ERR_INVALID, [] { return addedituser(-1, "a\\b", "pw", 0, "", 0); }},
      {"user: dot-dot", ROSTERY_ERR_INVALID, [] { return addedituser(-1, "..", "pw", 0, "", 0); }},
      {"user: control character", ROSTERY_ERR_INVALID, [] { return addedituser(-1, "a\nb", "pw", 0, "", 0); }},
      {"user: broken UTF-8", ROSTERY_ERR_INVALID, [] { return addedituser(-1, "a\xc3", "pw", 0, "", 0); }},
      {"user: null password", ROSTERY_ERR_INVALID, [] { return addedituser(-1, "carol", nullptr, 0, "", 0); }},
      {"user: password of 256 bytes", ROSTERY_ERR_INVALID, [&] { return addedituser(-1, "carol", too_long.c_str(), 0, "", 0); }},
      {"user: duplicate ignoring case", ROSTERY_ERR_EXISTS, [] { return addedituser(-1, "ALICE", "pw", 0, "", 0); }},
      {"user: rename onto another", ROSTERY_ERR_EXISTS, [&] { return addedituser(bob, "Alice", "pw", 0, "", 0); }},
      {"user: edit unknown id", ROSTERY_ERR_NOT_FOUND, [&] { return addedituser(unknown, "carol", "pw", 0, "", 0); }},
      {"user: edit id 0", ROSTERY_ERR_NOT_FOUND, [] { return addedituser(0, "carol", "pw", 0, "", 0); }},
      {"user: delete unknown", ROSTERY_ERR_NOT_FOUND, [&] { return deleteuser(unknown); }},
      {"user: quota of unknown", ROSTERY_ERR_NOT_FOUND, [&] { return setuserquote(unknown, 5); }},
      {"user: link unknown user", ROSTERY_ERR_NOT_FOUND, [] { return linkusergroup("carol", "staff"); }},
      {"user: link unknown group", ROSTERY_ERR_NOT_FOUND, [] { return linkusergroup("bob", "nobody"); }},
      {"user: link null", ROSTERY_ERR_INVALID, [] { return linkusergroup(nullptr, "staff"); }},
      {"group: null name", ROSTERY_ERR_INVALID, [] { return addeditgroup(-1, nullptr, 0); }},
      {"group: empty name", ROSTERY_ERR_INVALID, [] { return addeditgroup(-1, "", 0); }},
      {"group: name of 256 bytes", ROSTERY_ERR_INVALID, [&] { return addeditgroup(-1, too_long.c_str(), 0); }},
      {"group: duplicate ignoring case", ROSTERY_ERR_EXISTS, [] { return addeditgroup(-1, "STAFF", 0); }},
      {"group: edit unknown id", ROSTERY_ERR_NOT_FOUND, [&] { return addeditgroup(unknown, "other", 0); }},
      {"group: delete unknown", ROSTERY_ERR_NOT_FOUND, [&] { return deletegroup(unknown); }},
      {"group: unlink members of unknown", ROSTERY_ERR_NOT_FOUND, [&] { return unlinkalluser(unknown); }},
      {"datastore: null record", ROSTERY_ERR_INVALID, [] { return addeditnfstarget(nullptr); }},
      {"datastore: empty name", ROSTERY_ERR_INVALID, [] {
         // An empty name is refused before any duplicate or path check.
         auto record = datastore_named(u"");
         return addeditnfstarget(&record);
       }},
      {"datastore: unterminated name", ROSTERY_ERR_INVALID, [] {
         auto record = datastore_named(u"x");
         // Every unit of the name array is set to 'n', so no terminator is left inside the array.
         std::fill(std::begin(record.name), std::end(record.name), u'n');
         return addeditnfstarget(&record);
       }},
      {"datastore: unterminated path", ROSTERY_ERR_INVALID, [] {
         auto record = datastore_named(u"new");
         // Every unit of path is filled the same way, leaving it unterminated while the name stays
         // valid.
         std::fill(std::begin(record.path), std::end(record.path), u'p');
         return addeditnfstarget(&record);
       }},
      {"datastore: empty path", ROSTERY_ERR_INVALID, [] {
         auto record = datastore_named(u"new");
         // A zero first unit makes the path empty while the name stays valid.
         record.path[0] = 0;
         return addeditnfstarget(&record);
       }},
      {"datastore: duplicate name", ROSTERY_ERR_EXISTS, [] {
         auto record = datastore_named(u"docs");
         return addeditnfstarget(&record);
       }},
      {"datastore: rename onto another", ROSTERY_ERR_EXISTS, [&] {
         auto record = datastore_named(u"other");
         // Editing docs to take the name other must collide just as adding it would.
         record.id = datastore_;
         return addeditnfstarget(&record);
       }},
      {"datastore: edit unknown id", ROSTERY_ERR_NOT_FOUND, [&] {
         auto record = datastore_named(u"new");
         record.id = unknown;
         return addeditnfstarget(&record);
       }},
      {"datastore: delete unknown", ROSTERY_ERR_NOT_FOUND, [&] { return dbdeletenfstarget(unknown); }},
      {"link: unknown datastore", ROSTERY_ERR_NOT_FOUND, [&] { return linknfstargetchap(unknown, "staff", 0, 0); }},
      {"link: unknown group", ROSTERY_ERR_NOT_FOUND, [&] { return linknfstargetchap(datastore_, "nobody", 0, 0); }},
      {"link: null group", ROSTERY_ERR_INVALID, [&] { return linknfstargetchap(datastore_, nullptr, 0, 0); }},
      {"link: level 4", ROSTERY_ERR_INVALID, [&] { return linknfstargetchap(datastore_, "staff", 0, 4); }},
      {"link: level -1", ROSTERY_ERR_INVALID, [&] { return linknfstargetchap(datastore_, "staff", 0, -1); }},
      {"link: unlink all of unknown", ROSTERY_ERR_NOT_FOUND, [&] { return unlinkallnfstargetchap(unknown); }},
      {"filter: null record", ROSTERY_ERR_INVALID, [] { return addeditfilter(0, nullptr); }},
      {"filter: owner neither 0 nor a datastore's", ROSTERY_ERR_INVALID, [] {
         AddressRecord record{};
         record.id = -1;
         // The offset alone is the owner of neither the server (0) nor any datastore, so it is
         // invalid rather than not found.
         return addeditfilter(ROSTERY_DATASTORE_FILTER_OWNER, &record);
       }},
      {"filter: owner of an unknown datastore", ROSTERY_ERR_NOT_FOUND, [&] {
         AddressRecord record{};
         record.id = -1;
         // A well-formed owner for a datastore that does not exist gives ROSTERY_ERR_NOT_FOUND
         // instead of invalid.
         return addeditfilter(unknown + ROSTERY_DATASTORE_FILTER_OWNER, &record);
       }},
      {"filter: level 4", ROSTERY_ERR_INVALID, [] {
         AddressRecord record{};
         record.id = -1;
         // Levels run from 0 to 3, so 4 is out of range.
         record.level = 4;
         return addeditfilter(0, &record);
       }},
      {"filter: unterminated host name", ROSTERY_ERR_INVALID, [] {
         AddressRecord record{};
         record.id = -1;
         // Every byte of host_name is nonzero, so the field has no terminator.
         std::memset(record.host_name, 'h', sizeof record.host_name);
         return addeditfilter(0, &record);
       }},
      {"filter: unterminated user name", ROSTERY_ERR_INVALID, [] {
         AddressRecord record{};
         record.id = -1;
         std::fill(std::begin(record.user_name), std::end(record.user_name), u'u');
         return addeditfilter(0, &record);
       }},
      {"filter: edit unknown id", ROSTERY_ERR_NOT_FOUND, [&] {
         AddressRecord record{};
         record.id = unknown;
         return addeditfilter(0, &record);
       }},
      {"filter: edit under another owner", ROSTERY_ERR_NOT_FOUND, [&] {
         AddressRecord record{};
         // The rule rule_ belongs to docs. Looking it up under owner 0 finds nothing, so one owner
         // cannot edit another's rule.
         record.id = rule_;
         return addeditfilter(0, &record);
       }},
      {"filter: delete unknown", ROSTERY_ERR_NOT_FOUND, [&] { return DeleteFilter(unknown); }},
      {"config: null", ROSTERY_ERR_INVALID, [] { return SaveServerConfig(nullptr); }},
      {"config: unterminated administrator", ROSTERY_ERR_INVALID, [] {
         ServerConfig config{};
         // admin_name has no terminator; the password stays empty.
         std::memset(config.admin_name, 'a', sizeof config.admin_name);
         return SaveServerConfig(&config);
       }},
      {"config: unterminated password", ROSTERY_ERR_INVALID, [] {
         ServerConfig config{};
         // Only admin_password is unterminated here.
         std::memset(config.admin_password, 'p', sizeof config.admin_password);
         return SaveServerConfig(&config);
       }},
  };

  // The snapshot is taken after SetUp. EXPECT lets every case run, so a single comparison at the
  // end catches a partial write by any of them.
  const std::string before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
  }
  EXPECT_EQ(snapshot(), before);
}

TEST_F(BadInputTest, RefusedReadsLeaveTheCallersValuesAlone) {
  const int32_t unknown = 999999;
  DatastoreRecord record;
  // Filling with 0x5a, including padding, lets memcmp detect any byte a failed read writes. The id
  // is set before the copy, so the two start out identical.
  std::memset(&record, 0x5a, sizeof record);
  record.id = unknown;
  DatastoreRecord copy = record;
  EXPECT_EQ(LoadNFSTarget(&record), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(std::memcmp(&record, &copy, sizeof record), 0);

  AddressRecord rule;
  std::memset(&rule, 0x5a, sizeof rule);
  rule.id = unknown;
  AddressRecord rule_copy = rule;
  EXPECT_EQ(LoadFilter(&rule), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(std::memcmp(&rule, &rule_copy, sizeof rule), 0);

  long long quota = 77;
  EXPECT_EQ(getuserquote(unknown, &quota), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(quota, 77);
  // The same buffer goes through both name lookups. The final check shows neither wrote into it.
  char name[256] = "kept";
  unsigned length = 0;
  EXPECT_EQ(getusername(unknown, name, sizeof name, &length), ROSTERY_ERR_NOT_FOUND);
  EXPECT_EQ(getgroupname(unknown, name, sizeof name), ROSTERY_ERR_NOT_FOUND);
  EXPECT_STREQ(name, "kept");

  // Each read with a null output pointer must return ROSTERY_ERR_INVALID.
  struct NullCase {
    const char* what;
    std::function<int()> call;
  } nulls[] = {
      {"LoadNFSTarget", [] { return LoadNFSTarget(nullptr); }},
      {"LoadFilter", [] { return LoadFilter(nullptr); }},
      {"LoadServerConfig", [] { return LoadServerConfig(nullptr); }},
      {"getusername", [] { return getusername(1, nullptr, 256, nullptr); }},
      {"getgroupname", [] { return getgroupname(1, nullptr, 256); }},
      {"getusergroupnames", [] { return getusergroupnames(nullptr, nullptr, 256); }},
      {"checkuseraccess", [] { return checkuseraccess("alice", nullptr); }},
      {"getuserquote2", [] { return getuserquote2("alice", nullptr); }},
      {"getuserquote", [] { return getuserquote(1, nullptr); }},
      {"getnfstargetchapaccess", [&] { return getnfstargetchapaccess(datastore_, 1, 0, nullptr); }},
      {"getnfstargetuseraccess", [&] { return getnfstargetuseraccess(datastore_, "alice", nullptr); }},
      {"getnfstargetuseraccess user", [&] {
         // Here the level pointer is valid and the user name is null.
         int level = 0;
         return getnfstargetuseraccess(datastore_, nullptr, &level);
       }},
      {"GetNFSFilterAccess", [&] { return GetNFSFilterAccess(datastore_, 0, nullptr); }},
  };
  for (const NullCase& c : nulls) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), ROSTERY_ERR_INVALID);
  }
}

}  // namespace
}  // namespace tarnwell::test
