// Start-up loading from the store: configuration, datastores with their rules, server-wide rules.
#include "server/registry/load_configuration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/registry/registry_fixture.h"

namespace tarnwell {
namespace {

using registry::ListKind;
using test::address_record;
using test::datastore_record;

using LoadConfigurationTest = test::RegistryTest;

// Writes a datastore record straight into the store, bypassing the registry, and returns the id
// the store wrote back into it; the record starts with id -1, so a caller always gets the assigned
// id.
int32_t store_datastore(const std::u16string& name) {
  DatastoreRecord record = datastore_record(name, u"/srv/" + name);
  EXPECT_EQ(addeditnfstarget(&record), 0);
  return record.id;
}

// Persists one rule under the given owner. Owner 0 holds server-wide rules, and a datastore's
// rules sit under its store id plus ROSTERY_DATASTORE_FILTER_OWNER. Name state 1 with a host name
// lets the test check that a present name survives loading.
void store_rule(int owner, const char* address, uint8_t level) {
  AddressRecord record = address_record(address, level, 1, "stored.example");
  EXPECT_EQ(addeditfilter(owner, &record), 0);
}

// Joins the text of every file in the home's log folder. An empty result means no log was written
// or every log file is empty.
std::string log_text(const test::TempHome& home) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(home.path() / "html" / "logs")) {
    text += test::read_file(entry.path());
  }
  return text;
}

// The store gets a saved port, two datastores, two rules for docs and one server-wide rule, and
// loading must rebuild all of it in the registry.
TEST_F(LoadConfigurationTest, LoadsDatastoresWithTheirRulesAndTheServerWideRules) {
  ServerConfig saved{};
  ASSERT_EQ(LoadServerConfig(&saved), 0);
  // The port goes through SaveServerConfig, so the value checked after loading can only have come
  // from the store.
  saved.port = 7001;
  ASSERT_EQ(SaveServerConfig(&saved), 0);
  int32_t docs = store_datastore(u"docs");
  int32_t media = store_datastore(u"media");
  // Both docs rules use docs's owner id, so both must end up on the first datastore and none on
  // media.
  store_rule(docs + ROSTERY_DATASTORE_FILTER_OWNER, "10.0.0.1", 2);
  store_rule(docs + ROSTERY_DATASTORE_FILTER_OWNER, "10.0.0.2", 0);
  store_rule(0, "10.0.0.3", 2);

  ServerConfig config{};
  ASSERT_EQ(registry::load_configuration(server_, config), 0);
  EXPECT_EQ(config.port, 7001);

  // Datastores come back in store order, and there are exactly two: docs first, then media.
  auto first = server_.FirstDatastore();
  ASSERT_TRUE(first);
  auto second = server_.NextDatastore(first->identity());
  ASSERT_TRUE(second);
  EXPECT_FALSE(server_.NextDatastore(second->identity()));
  EXPECT_EQ(first->store_id(), docs);
  EXPECT_EQ(second->store_id(), media);
  // The held record is compared byte for byte with what the store returns, reserved and padding
  // bytes included.
  DatastoreRecord stored{};
  stored.id = docs;
  ASSERT_EQ(LoadNFSTarget(&stored), 0);
  DatastoreRecord held = first->record();
  EXPECT_EQ(std::memcmp(&stored, &held, sizeof held), 0);

  auto rule = first->FirstFilter();
  ASSERT_TRUE(rule);
  auto next = first->NextFilter(rule->identity());
  ASSERT_TRUE(next);
  EXPECT_FALSE(first->NextFilter(next->identity()));
  EXPECT_EQ(rule->address(), address_record("10.0.0.1").address);
  EXPECT_EQ(rule->record().level, 2);
  EXPECT_STREQ(rule->record().host_name, "stored.example");  // present names are kept
  // Media owns no stored rules, so it must load with an empty rule list.
  EXPECT_FALSE(second->FirstFilter());

  // A rule stored under owner 0 loads into the server's filter list, not into any datastore.
  auto server_rule = server_.FirstEntry(ListKind::kFilters);
  ASSERT_TRUE(server_rule);
  EXPECT_EQ(server_rule->address(), address_record("10.0.0.3").address);
  EXPECT_FALSE(server_.NextEntry(ListKind::kFilters, server_rule->identity()));
  // Loading writes nothing back: still one server-wide rule and two datastores in the store.
  EXPECT_EQ(test::stored_filter_ids(0).size(), 1u);
  // Loading creates no client rows.
  EXPECT_FALSE(server_.FirstEntry(ListKind::kClients));
}

// The store holds one server-wide rule but no saved configuration and no datastores.
TEST_F(LoadConfigurationTest, LoadsAStoreWithoutDatastores) {
  store_rule(0, "10.0.0.7", 0);
  ServerConfig config{};
  // A nonzero port shows that loading overwrites the caller's value rather than keeping it.
  config.port = 1;
  ASSERT_EQ(registry::load_configuration(server_, config), 0);
  EXPECT_EQ(config.port, 6260);
  EXPECT_FALSE(server_.FirstDatastore());
  ASSERT_TRUE(server_.FirstEntry(ListKind::kFilters));
  EXPECT_EQ(server_.FirstEntry(ListKind::kFilters)->address(), address_record("10.0.0.7").address);
  // A successful load writes nothing to the log.
  EXPECT_EQ(log_text(home_), "");
}

TEST_F(LoadConfigurationTest, UnreadableStoreIsLoggedAndStopsBeforeTheRules) {
  {
    // Rules exist, but the store cannot be read at start-up.
    store_rule(0, "10.0.0.8", 0);
    // While `broken` lives, ROSTERY_DB names a folder, so every store call made by the load fails.
    test::BrokenStore broken(home_);
    ServerConfig config{};
    EXPECT_NE(registry::load_configuration(server_, config), 0);
    // The config is still filled on failure: the caller's zeroed port becomes 6260 and the address
    // stays 0.
    EXPECT_EQ(config.port, 6260);
    EXPECT_EQ(config.address, 0u);
  }
  // These checks run after `broken` is gone. Because the load stopped at the first failing read,
  // neither the datastores nor the server-wide rule reached the registry.
  EXPECT_FALSE(server_.FirstDatastore());
  EXPECT_FALSE(server_.FirstEntry(ListKind::kFilters));
  std::string log = log_text(home_);
  EXPECT_NE(log.find("  loading server configuration, Error "), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("1 2 ")) << log;
}

}  // namespace
}  // namespace tarnwell
