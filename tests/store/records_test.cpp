// Records kept whole: datastores, filter rules and the server configuration, and their ids.
#include <cstring>

#include "tests/store/store_fixture.h"

namespace tarnwell::test {
namespace {

class RecordsTest : public StoreTest {};

TEST_F(RecordsTest, DatastoreRoundTripsByteForByteWithItsNewId) {
  // Every byte comes from its offset and the seed, and the name holds non-ASCII UTF-16 units, so
  // the byte compare catches any field or padding the store drops or re-encodes.
  DatastoreRecord original = patterned_datastore(1, u"Projects \u00e9t\u00e9");
  DatastoreRecord record = original;
  // An id of -1 asks for an add, and the store writes the new id into the record.
  ASSERT_EQ(addeditnfstarget(&record), 0);
  ASSERT_GT(record.id, 0);
  original.id = record.id;
  // With the new id copied into the original, equal bytes prove addeditnfstarget changed nothing
  // but the id.
  EXPECT_EQ(std::memcmp(&record, &original, sizeof record), 0) << "only the id is written back";

  DatastoreRecord loaded;
  // Prefilled with 0xee, so any byte LoadNFSTarget does not write back shows up in the memcmp.
  std::memset(&loaded, 0xee, sizeof loaded);
  // LoadNFSTarget picks the record by the id already in the struct.
  loaded.id = record.id;
  ASSERT_EQ(LoadNFSTarget(&loaded), 0);
  EXPECT_EQ(std::memcmp(&loaded, &original, sizeof loaded), 0);

  // An edit stores the whole new record under the same id.
  DatastoreRecord edited = patterned_datastore(99, u"Projects renamed");
  // An existing id turns addeditnfstarget into an edit; seed 99 changes every patterned byte.
  edited.id = record.id;
  ASSERT_EQ(addeditnfstarget(&edited), 0);
  EXPECT_EQ(edited.id, record.id);
  ASSERT_EQ(LoadNFSTarget(&loaded), 0);
  EXPECT_EQ(std::memcmp(&loaded, &edited, sizeof loaded), 0);
  // Still one datastore: the edit replaced the record and added none.
  EXPECT_EQ(list_all(GetNFSTargets), std::vector<int32_t>{record.id});
}

TEST_F(RecordsTest, FilterRoundTripsByteForByteUnderItsOwner) {
  int32_t datastore = add_datastore("d");
  // A datastore's filter owner is its id plus ROSTERY_DATASTORE_FILTER_OWNER; owner 0 holds the
  // server-wide rules.
  const int owner = datastore + ROSTERY_DATASTORE_FILTER_OWNER;
  AddressRecord original = patterned_filter(3, 2);
  AddressRecord record = original;
  ASSERT_EQ(addeditfilter(owner, &record), 0);
  ASSERT_GT(record.id, 0);
  original.id = record.id;
  EXPECT_EQ(std::memcmp(&record, &original, sizeof record), 0);

  AddressRecord loaded;
  std::memset(&loaded, 0xee, sizeof loaded);
  loaded.id = record.id;
  ASSERT_EQ(LoadFilter(&loaded), 0);
  EXPECT_EQ(std::memcmp(&loaded, &original, sizeof loaded), 0);
  EXPECT_EQ(list_all(filters_of(owner)), std::vector<int32_t>{record.id});
  EXPECT_TRUE(list_all(filters_of(0)).empty()) << "owners keep their rules apart";

  // An edit under the same owner stores the new bytes; under another owner it finds no rule.
  AddressRecord edited = patterned_filter(50, 0);
  edited.id = record.id;
  // The rule belongs to the datastore's owner, so an edit under owner 0 must fail and leave the
  // stored bytes as they were.
  EXPECT_EQ(addeditfilter(0, &edited), ROSTERY_ERR_NOT_FOUND);
  ASSERT_EQ(LoadFilter(&loaded), 0);
  EXPECT_EQ(std::memcmp(&loaded, &original, sizeof loaded), 0);
  ASSERT_EQ(addeditfilter(owner, &edited), 0);
  ASSERT_EQ(LoadFilter(&loaded), 0);
  EXPECT_EQ(std::memcmp(&loaded, &edited, sizeof loaded), 0);
}

TEST_F(RecordsTest, IdsArePositiveDistinctAndNeverReused) {
  int32_t first = add_datastore("first");
  int32_t second = add_datastore("second");
  EXPECT_GT(first, 0);
  EXPECT_NE(first, second);
  // The most recent id is deleted, so handing out the largest existing id plus one would reuse it;
  // the next add must go higher.
  ASSERT_EQ(dbdeletenfstarget(second), 0);
  int32_t third = add_datastore("third");
  EXPECT_GT(third, second) << "a deleted datastore's id (and so its filter owner) is never handed out again";

  int32_t rule = add_filter(0, "192.168.1.1", 0);
  ASSERT_EQ(DeleteFilter(rule), 0);
  // The same address is accepted again, and its new rule gets a higher id.
  EXPECT_GT(add_filter(0, "192.168.1.1", 0), rule);

  int32_t user = add_user("u1");
  ASSERT_EQ(deleteuser(user), 0);
  EXPECT_GT(add_user("u2"), user);
}

TEST_F(RecordsTest, DeletingADatastoreTakesItsLinksAndRulesButNothingElse) {
  int32_t kept = add_datastore("kept");
  int32_t gone = add_datastore("gone");
  add_group("staff");
  ASSERT_EQ(linknfstargetchap(kept, "staff", 0, 2), 0);
  ASSERT_EQ(linknfstargetchap(gone, "staff", 0, 0), 0);
  // All three rules share one address, so only their owner tells them apart.
  int32_t kept_rule = add_filter(kept + ROSTERY_DATASTORE_FILTER_OWNER, "10.0.0.1", 0);
  int32_t gone_rule = add_filter(gone + ROSTERY_DATASTORE_FILTER_OWNER, "10.0.0.1", 0);
  int32_t server_rule = add_filter(0, "10.0.0.1", 0);

  ASSERT_EQ(dbdeletenfstarget(gone), 0);
  // A second delete of the same id finds nothing.
  EXPECT_EQ(dbdeletenfstarget(gone), ROSTERY_ERR_NOT_FOUND);
  DatastoreRecord record{};
  record.id = gone;
  EXPECT_EQ(LoadNFSTarget(&record), ROSTERY_ERR_NOT_FOUND);
  AddressRecord rule{};
  rule.id = gone_rule;
  EXPECT_EQ(LoadFilter(&rule), ROSTERY_ERR_NOT_FOUND);
  // The deleted datastore's owner lists no rules, so its rules went with it.
  EXPECT_TRUE(list_all(filters_of(gone + ROSTERY_DATASTORE_FILTER_OWNER)).empty());

  EXPECT_EQ(list_all(GetNFSTargets), std::vector<int32_t>{kept});
  EXPECT_EQ(list_all(filters_of(kept + ROSTERY_DATASTORE_FILTER_OWNER)), std::vector<int32_t>{kept_rule});
  EXPECT_EQ(list_all(filters_of(0)), std::vector<int32_t>{server_rule});
  // Set to -1 so the call must write the level.
  int level = -1;
  // The kept datastore's link to "staff" still has its level 2, and the group itself still
  // resolves by name.
  EXPECT_EQ(getnfstargetchapaccess(kept, group_id("staff"), 0, &level), 0);
  EXPECT_EQ(level, 2);
}

TEST_F(RecordsTest, NewStoreHoldsThePresetConfiguration) {
  ServerConfig config;
  // Filled with 0xee so any byte LoadServerConfig leaves unwritten breaks the compare.
  std::memset(&config, 0xee, sizeof config);
  ASSERT_EQ(LoadServerConfig(&config), 0);
  ServerConfig preset;
  // The expected preset is all zero bytes except the two ports, which is what "any address" and
  // "no administrator" mean here.
  std::memset(&preset, 0, sizeof preset);
  preset.port = 6260;
  preset.control_port = 6280;
  EXPECT_EQ(std::memcmp(&config, &preset, sizeof config), 0)
      << "port 6260, web port 6280, any address, no administrator, every other byte zero";
}

TEST_F(RecordsTest, ConfigurationRoundTripsByteForByte) {
  ServerConfig config;
  auto* bytes = reinterpret_cast<uint8_t*>(&config);
  // Byte i is (i × 5 + 1) mod 256, so every byte, padding included, differs from its neighbours.
  for (size_t i = 0; i < sizeof config; ++i) bytes[i] = static_cast<uint8_t>(i * 5 + 1);
  // The two texts are terminated inside their fields, since the store checks that its texts are
  // terminated.
  config.admin_name[40] = 0;
  config.admin_password[255] = 0;
  ASSERT_EQ(SaveServerConfig(&config), 0);
  ServerConfig loaded;
  // Zeroed, so a match proves the load wrote the whole pattern back.
  std::memset(&loaded, 0, sizeof loaded);
  ASSERT_EQ(LoadServerConfig(&loaded), 0);
  EXPECT_EQ(std::memcmp(&loaded, &config, sizeof loaded), 0);
}

}  // namespace
}  // namespace tarnwell::test
