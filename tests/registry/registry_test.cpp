// The registry: identities checked by membership, filter rules and the store, enumeration under
// removal, client rows and mounts, datastores that outlive their removal, host-name states.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "server/registry/file_server.h"
#include "tests/registry/registry_fixture.h"

namespace tarnwell {
namespace {

using registry::AddressEntry;
using registry::Datastore;
using registry::FileServiceState;
using registry::ListKind;
using test::address_record;
using test::datastore_record;

// Records which connections' handles a datastore was asked to close, and when it went.
struct FakeFileService : FileServiceState {
  // Both pointers belong to the test and must outlive the service. `destroyed_` is set in the
  // destructor, so a test can see exactly when the registry lets the datastore's file-service
  // state go.
  explicit FakeFileService(std::vector<uint64_t>* closed, bool* destroyed) : closed_(closed), destroyed_(destroyed) {}
  ~FakeFileService() override { *destroyed_ = true; }
  void close_client_handles(uint64_t owner) override { closed_->push_back(owner); }
  std::vector<uint64_t>* closed_;
  bool* destroyed_;
};

// Counts how often the registry tells the connection that its row was removed.
struct FakeLink : registry::ClientLink {
  void row_removed() noexcept override { ++removed; }
  int removed = 0;
};

using RegistryTest = test::RegistryTest;

// Every identity-taking call must answer -1 for an identity that is stale, forged, zero, or live
// only in another list.
TEST_F(RegistryTest, StaleAndForgedIdentitiesAreRefused) {
  auto datastore = server_.AddDatastore(datastore_record(u"docs", u"/srv/docs"), false);
  ASSERT_TRUE(datastore);
  auto kept = server_.AddDatastore(datastore_record(u"kept", u"/srv/kept"), false);
  ASSERT_TRUE(kept);
  auto client = server_.AddClient(address_record("10.0.0.1", 0, 1, "peer"), 7);
  uint64_t filter = 0;
  ASSERT_EQ(server_.AddFilter(address_record("10.0.0.2", 0, 1, "rule"), true, &filter), 0);
  uint64_t kept_filter = 0;
  ASSERT_EQ(kept->AddFilter(address_record("10.0.0.3", 2, 1, "own"), true, &kept_filter), 0);

  // These identities are taken while their elements are live and become stale by the removals that
  // follow.
  const uint64_t stale_datastore = datastore->identity();
  const uint64_t stale_client = client->identity();
  ASSERT_EQ(server_.RemoveDatastore(stale_datastore), 0);
  ASSERT_EQ(server_.RemoveClient(stale_client), 0);
  ASSERT_EQ(server_.RemoveFilter(filter), 0);
  const uint64_t forged = 0x1234567;

  // A live client, together with the live `kept` datastore, gives the two-argument calls one valid
  // argument each, so a refusal can come only from the identity under test.
  auto live_client = server_.AddClient(address_record("10.0.0.9", 0, 1, "live"), 8);
  AddressRecord out{};
  AddressRecord in = address_record("10.9.9.9", 0, 1, "x");
  struct Case {
    const char* operation;
    std::function<int(uint64_t)> call;
  };
  const Case cases[] = {
      {"RemoveDatastore", [&](uint64_t id) { return server_.RemoveDatastore(id); }},
      {"RemoveClient", [&](uint64_t id) { return server_.RemoveClient(id); }},
      {"GetClientRecord", [&](uint64_t id) { return server_.GetClientRecord(id, &out); }},
      {"SetClientRecord", [&](uint64_t id) { return server_.SetClientRecord(id, in); }},
      {"RemoveFilter", [&](uint64_t id) { return server_.RemoveFilter(id); }},
      {"GetFilterRecord", [&](uint64_t id) { return server_.GetFilterRecord(id, &out); }},
      {"SetFilterRecord", [&](uint64_t id) { return server_.SetFilterRecord(id, in); }},
      {"IsMountedBy(client)", [&](uint64_t id) { return server_.IsMountedBy(id, kept->identity()); }},
      {"IsMountedBy(datastore)", [&](uint64_t id) { return server_.IsMountedBy(live_client->identity(), id); }},
      {"NoteMount(client)", [&](uint64_t id) { return server_.NoteMount(id, kept->identity()); }},
      {"NoteMount(datastore)", [&](uint64_t id) { return server_.NoteMount(live_client->identity(), id); }},
      {"Datastore::RemoveFilter", [&](uint64_t id) { return kept->RemoveFilter(id); }},
      {"Datastore::GetFilterRecord", [&](uint64_t id) { return kept->GetFilterRecord(id, &out); }},
      {"Datastore::SetFilterRecord", [&](uint64_t id) { return kept->SetFilterRecord(id, in); }},
  };
  // Stale, forged, zero, and live identities of another list: membership is per list.
  const std::pair<const char*, uint64_t> identities[] = {
      {"stale datastore", stale_datastore}, {"stale client", stale_client}, {"stale filter", filter},
      {"forged", forged}, {"zero", 0}, {"datastore's rule", kept_filter},
  };
  // Each operation is tried with each identity: 14 cases times 6 identities, less the 3
  // Datastore:: calls paired with kept's own rule, gives 81 calls that must all return -1.
  for (const Case& c : cases) {
    for (const auto& [what, id] : identities) {
      // A live datastore's own rule is a valid argument of that datastore's filter calls.
      if (id == kept_filter && std::string(c.operation).starts_with("Datastore::")) continue;
      EXPECT_EQ(c.call(id), -1) << c.operation << " with " << what;
    }
  }
  // Lookups agree with the calls. kept_filter belongs to a datastore's list, so neither the
  // server's filter list nor its other lists may claim it.
  for (const auto& [what, id] : identities) {
    EXPECT_FALSE(server_.find_datastore(id)) << what;
    EXPECT_FALSE(server_.find_client(id)) << what;
    EXPECT_FALSE(server_.find_filter(id)) << what;
    EXPECT_FALSE(server_.ContainsEntry(ListKind::kDatastores, id)) << what;
    EXPECT_FALSE(server_.ContainsEntry(ListKind::kClients, id)) << what;
    EXPECT_FALSE(server_.ContainsEntry(ListKind::kFilters, id)) << what;
  }
  // Nothing of the refused calls reached the live elements or the store.
  EXPECT_EQ(server_.IsMountedBy(live_client->identity(), kept->identity()), 0);
  EXPECT_EQ(kept->GetFilterRecord(kept_filter, &out), 0);
  EXPECT_EQ(out.address, address_record("10.0.0.3").address);
  // The server-wide rule was deleted from the store, and the refused SetFilterRecord calls did not
  // recreate it. kept's rule is still stored exactly once.
  EXPECT_EQ(test::stored_filter_ids(0).size(), 0u);
  EXPECT_EQ(test::stored_filter_ids(kept->store_id() + ROSTERY_DATASTORE_FILTER_OWNER).size(), 1u);
}

// Twenty add-and-remove cycles give twenty distinct identities, so a removed row's identity is not
// handed out again within them. Each is nonzero and below 2^53, the largest integer range a
// JavaScript number holds exactly.
TEST_F(RegistryTest, IdentitiesAreDistinctNonZeroAndBelowTheJavaScriptLimit) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 20; ++i) {
    auto client = server_.AddClient(address_record("10.0.0.1", 0, 1, "h"), 1);
    EXPECT_NE(client->identity(), 0u);
    EXPECT_LT(client->identity(), uint64_t{1} << 53);
    EXPECT_TRUE(seen.insert(client->identity()).second);
    ASSERT_EQ(server_.RemoveClient(client->identity()), 0);
  }
}

TEST_F(RegistryTest, AddFilterStoresTheRuleWithItsNewId) {
  uint64_t identity = 0;
  // Persisting is requested, so the rule goes to the store under owner 0 and takes the id the
  // store assigns in place of the record's -1.
  ASSERT_EQ(server_.AddFilter(address_record("192.168.1.5", 2, 1, "box"), true, &identity), 0);
  AddressRecord held{};
  ASSERT_EQ(server_.GetFilterRecord(identity, &held), 0);
  EXPECT_GT(held.id, 0);
  EXPECT_EQ(held.client_mark, 0);
  // The opaque byte set by address_record passes through untouched.
  EXPECT_EQ(held.opaque1[0], 0xA5);
  // The store holds exactly this one server-wide id.
  EXPECT_EQ(test::stored_filter_ids(0), std::vector<int32_t>{held.id});
  AddressRecord stored{};
  stored.id = held.id;
  ASSERT_EQ(LoadFilter(&stored), 0);
  EXPECT_EQ(std::memcmp(&stored, &held, sizeof held), 0);

  // An edit keeps the rule's own id whatever the record says, and is stored.
  AddressRecord edit = held;
  // Both the id and the level are changed, but only the level may take effect.
  edit.id = 999;
  edit.level = 0;
  ASSERT_EQ(server_.SetFilterRecord(identity, edit), 0);
  ASSERT_EQ(server_.GetFilterRecord(identity, &held), 0);
  // The rule keeps the id the store gave it, not the edit's 999, and the stored copy shows the new
  // level 0.
  EXPECT_EQ(held.id, stored.id);
  ASSERT_EQ(LoadFilter(&stored), 0);
  EXPECT_EQ(stored.level, 0);
}

TEST_F(RegistryTest, AddFilterWithAFailingStoreAddsNothing) {
  auto datastore = server_.AddDatastore(datastore_record(u"docs", u"/srv/docs"), false);
  ASSERT_TRUE(datastore);
  // A datastore the store does not know (loaded from a store that lost it): its owner is refused.
  auto unknown = server_.AddDatastore(datastore_record(u"ghost", u"/srv/ghost", 4242), true);
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->AddFilter(address_record("10.1.1.1", 0, 1, "h"), true), 0);
  EXPECT_FALSE(unknown->FirstFilter());
  {
    // While the store is broken, every persisted add fails for both server-wide and datastore
    // rules. The unpersisted add makes no store call, so it succeeds.
    test::BrokenStore broken(home_);
    EXPECT_NE(server_.AddFilter(address_record("10.1.1.1", 0, 1, "h"), true), 0);
    EXPECT_NE(datastore->AddFilter(address_record("10.1.1.2", 0, 1, "h"), true), 0);
    // Not persisted: nothing to fail.
    EXPECT_EQ(server_.AddFilter(address_record("10.1.1.3", 0, 1, "h"), false), 0);
  }
  // Only the unpersisted rule is listed, and neither store owner gained an entry.
  ASSERT_TRUE(server_.FirstEntry(ListKind::kFilters));
  EXPECT_EQ(server_.FirstEntry(ListKind::kFilters)->address(), address_record("10.1.1.3").address);
  EXPECT_FALSE(server_.NextEntry(ListKind::kFilters, server_.FirstEntry(ListKind::kFilters)->identity()));
  EXPECT_FALSE(datastore->FirstFilter());
  EXPECT_TRUE(test::stored_filter_ids(0).empty());
  EXPECT_TRUE(test::stored_filter_ids(datastore->store_id() + ROSTERY_DATASTORE_FILTER_OWNER).empty());
}

TEST_F(RegistryTest, RemoveFilterKeepsAServerWideRuleWhenTheStoreFails) {
  uint64_t rule = 0;
  ASSERT_EQ(server_.AddFilter(address_record("10.2.2.2", 2, 1, "h"), true, &rule), 0);
  // A rule that the store has never held cannot be deleted there either.
  uint64_t unsaved = 0;
  // The record carries id 31337 but is never written. Removing it asks the store to delete an id
  // it lacks, which fails, and the rule stays listed.
  AddressRecord never_stored = address_record("10.2.2.3", 2, 1, "h");
  never_stored.id = 31337;
  ASSERT_EQ(server_.AddFilter(never_stored, false, &unsaved), 0);
  EXPECT_NE(server_.RemoveFilter(unsaved), 0);
  EXPECT_TRUE(server_.find_filter(unsaved));
  {
    test::BrokenStore broken(home_);
    // A store failure answers nonzero but not -1, which tells it apart from an unknown identity;
    // the server-wide rule stays both listed and stored.
    int result = server_.RemoveFilter(rule);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, -1);
  }
  AddressRecord out{};
  EXPECT_EQ(server_.GetFilterRecord(rule, &out), 0);
  EXPECT_EQ(test::stored_filter_ids(0).size(), 1u);

  // Once the store works again, removal deletes the rule from both memory and store. A second
  // removal finds no identity and answers -1.
  EXPECT_EQ(server_.RemoveFilter(rule), 0);
  EXPECT_FALSE(server_.find_filter(rule));
  EXPECT_TRUE(test::stored_filter_ids(0).empty());
  EXPECT_EQ(server_.RemoveFilter(rule), -1);
}

// Unlike a server-wide rule, a datastore rule leaves the list even when the store delete fails.
// Its stored copy remains for the next start.
TEST_F(RegistryTest, DatastoreRuleLeavesMemoryEvenWhenTheStoreFails) {
  auto datastore = server_.AddDatastore(datastore_record(u"docs", u"/srv/docs"), false);
  ASSERT_TRUE(datastore);
  uint64_t rule = 0;
  ASSERT_EQ(datastore->AddFilter(address_record("10.3.3.3", 2, 1, "h"), true, &rule), 0);
  int owner = datastore->store_id() + ROSTERY_DATASTORE_FILTER_OWNER;
  {
    test::BrokenStore broken(home_);
    EXPECT_NE(datastore->RemoveFilter(rule), 0);
  }
  EXPECT_FALSE(datastore->find_filter(rule));
  EXPECT_EQ(test::stored_filter_ids(owner).size(), 1u);  // reported, and back at the next start

  // With the store working, the second rule is added and removed cleanly, so the only stored entry
  // left is the orphan from the failed delete.
  uint64_t second = 0;
  ASSERT_EQ(datastore->AddFilter(address_record("10.3.3.4", 0, 1, "h"), true, &second), 0);
  EXPECT_EQ(datastore->RemoveFilter(second), 0);
  EXPECT_EQ(test::stored_filter_ids(owner).size(), 1u);
}

TEST_F(RegistryTest, EnumerationPastARemovedElementEnds) {
  std::vector<uint64_t> datastores;
  for (const char16_t* name : {u"a", u"b", u"c"}) {
    // Three entries are made in each of four lists, so every list has a first, a middle and a last
    // element to remove.
    datastores.push_back(server_.AddDatastore(datastore_record(name, u"/srv"), false)->identity());
  }
  std::vector<uint64_t> clients;
  std::vector<uint64_t> filters;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    clients.push_back(server_.AddClient(address_record(address, 0, 1, "h"), 1)->identity());
    uint64_t filter = 0;
    ASSERT_EQ(server_.AddFilter(address_record(address, 0, 1, "h"), true, &filter), 0);
    filters.push_back(filter);
  }
  auto datastore = server_.find_datastore(datastores[0]);
  std::vector<uint64_t> rules;
  for (const char* address : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) {
    uint64_t rule = 0;
    // These rules are not persisted, so the datastore-rule case below ignores RemoveFilter's
    // result and relies on the list alone.
    ASSERT_EQ(datastore->AddFilter(address_record(address, 0, 1, "h"), false, &rule), 0);
    rules.push_back(rule);
  }

  struct Case {
    const char* list;
    const std::vector<uint64_t>& ids;
    std::function<uint64_t()> first;
    std::function<uint64_t(uint64_t)> next;
    std::function<void(uint64_t)> remove;
  };
  // Maps a null element to 0, so "end of list" compares as 0 below.
  auto id_of = [](const auto& element) -> uint64_t { return element ? element->identity() : 0; };
  const Case cases[] = {
      {"datastores", datastores, [&] { return id_of(server_.FirstDatastore()); },
       [&](uint64_t id) { return id_of(server_.NextDatastore(id)); },
       [&](uint64_t id) { ASSERT_EQ(server_.RemoveDatastore(id), 0); }},
      {"clients", clients, [&] { return id_of(server_.FirstEntry(ListKind::kClients)); },
       [&](uint64_t id) { return id_of(server_.NextEntry(ListKind::kClients, id)); },
       [&](uint64_t id) { ASSERT_EQ(server_.RemoveClient(id), 0); }},
      {"filters", filters, [&] { return id_of(server_.FirstEntry(ListKind::kFilters)); },
       [&](uint64_t id) { return id_of(server_.NextEntry(ListKind::kFilters, id)); },
       [&](uint64_t id) { ASSERT_EQ(server_.RemoveFilter(id), 0); }},
      {"datastore rules", rules, [&] { return id_of(datastore->FirstFilter()); },
       [&](uint64_t id) { return id_of(datastore->NextFilter(id)); },
       [&](uint64_t id) { (void)datastore->RemoveFilter(id); }},
  };
  // The same walk runs on each list [a, b, c]. First is a, Next(b) is c and Next(c) ends. After b
  // is removed, Next(b) ends rather than skipping on, while Next(a) now reaches c. After a is
  // removed, c is first.
  for (const Case& c : cases) {
    EXPECT_EQ(c.first(), c.ids[0]) << c.list;
    EXPECT_EQ(c.next(c.ids[1]), c.ids[2]) << c.list;
    EXPECT_EQ(c.next(c.ids[2]), 0u) << c.list;
    c.remove(c.ids[1]);
    EXPECT_EQ(c.next(c.ids[1]), 0u) << c.list << ": past the removed element";
    EXPECT_EQ(c.next(c.ids[0]), c.ids[2]) << c.list;
    c.remove(c.ids[0]);
    EXPECT_EQ(c.first(), c.ids[2]) << c.list;
  }
}

// Each reader step asks for the next element by the current one's identity while that element may
// have just been removed. Under the sanitizers, any read of freed memory in these 300 rounds shows
// up.
TEST_F(RegistryTest, EnumerationIsSafeWhileAnotherThreadRemoves) {
  // Many rounds of add and remove against a reader that walks and reads every row: with the
  // sanitizers this shows any read of a freed element.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    AddressRecord out{};
    while (!done.load()) {
      for (auto row = server_.FirstEntry(ListKind::kClients); row; row = server_.NextEntry(ListKind::kClients, row->identity())) {
        (void)server_.GetClientRecord(row->identity(), &out);
        // add_traffic may hit a row already removed by the writer; after removal it is ignored, as
        // ClientRowsMountsAndRemoval shows.
        row->add_traffic(1);
      }
      for (auto d = server_.FirstDatastore(); d; d = server_.NextDatastore(d->identity())) (void)d->record();
    }
  });
  for (int round = 0; round < 300; ++round) {
    auto row = server_.AddClient(address_record("10.0.0.1", 0, 1, "h"), round);
    // from_store is true with a positive id, so the datastore is listed without a store write, and
    // its removal below still takes the mounted row's path.
    auto datastore = server_.AddDatastore(datastore_record(u"d", u"/srv", round + 1), true);
    ASSERT_EQ(server_.NoteMount(row->identity(), datastore->identity()), 0);
    ASSERT_EQ(server_.RemoveDatastore(datastore->identity()), 0);
    ASSERT_EQ(server_.RemoveClient(row->identity()), 0);
  }
  // The reader is stopped and joined before the final check, so no walk is still running when it
  // is made.
  done = true;
  reader.join();
  EXPECT_FALSE(server_.FirstEntry(ListKind::kClients));
}

TEST_F(RegistryTest, ClientRowsMountsAndRemoval) {
  std::vector<uint64_t> closed_docs, closed_media;
  bool docs_gone = false, media_gone = false;
  std::vector<uint64_t>* closed = nullptr;
  bool* gone = nullptr;
  // The factory reads `closed` and `gone` when each datastore is added, so the assignments just
  // before each AddDatastore route docs to closed_docs and media to closed_media; reordering them
  // would swap the two.
  server_.set_file_service_factory([&](Datastore&) { return std::make_unique<FakeFileService>(closed, gone); });
  closed = &closed_docs;
  gone = &docs_gone;
  auto docs = server_.AddDatastore(datastore_record(u"docs", u"/srv/docs"), false);
  closed = &closed_media;
  gone = &media_gone;
  auto media = server_.AddDatastore(datastore_record(u"media", u"/srv/media"), false);
  ASSERT_TRUE(docs && media);

  auto link = std::make_shared<FakeLink>();
  constexpr uint64_t kConnection = 0xC0FFEE;
  auto row = server_.AddClient(address_record("10.4.4.4", 0, 1, "peer"), kConnection, link);
  AddressRecord record{};
  ASSERT_EQ(server_.GetClientRecord(row->identity(), &record), 0);
  EXPECT_EQ(record.client_mark, 0);  // a row given with its name keeps it
  EXPECT_STREQ(record.host_name, "peer");

  EXPECT_EQ(server_.IsMountedBy(row->identity(), docs->identity()), 0);
  ASSERT_EQ(server_.NoteMount(row->identity(), docs->identity()), 0);
  // Noting the same mount twice succeeds, and removal below still closes docs's handles only once.
  ASSERT_EQ(server_.NoteMount(row->identity(), docs->identity()), 0);
  ASSERT_EQ(server_.NoteMount(row->identity(), media->identity()), 0);
  EXPECT_EQ(server_.IsMountedBy(row->identity(), docs->identity()), 1);
  EXPECT_EQ(server_.IsMountedBy(row->identity(), media->identity()), 1);

  // Traffic adds up, 100 + 23 = 123, and the record reports the total.
  row->add_traffic(100);
  row->add_traffic(23);
  row->set_user_name(u"alice");
  ASSERT_EQ(server_.GetClientRecord(row->identity(), &record), 0);
  EXPECT_EQ(record.traffic, 123u);
  EXPECT_EQ(std::u16string(record.user_name), u"alice");
  // A 300-unit name is cut to 255 units.
  row->set_user_name(std::u16string(300, u'z'));
  EXPECT_EQ(std::u16string(row->record().user_name).size(), 255u);

  ASSERT_EQ(server_.RemoveClient(row->identity()), 0);
  // Each mounted datastore closed this connection's handles once; the connection was told.
  EXPECT_EQ(closed_docs, std::vector<uint64_t>{kConnection});
  EXPECT_EQ(closed_media, std::vector<uint64_t>{kConnection});
  EXPECT_EQ(link->removed, 1);

  // The connection still holds its row: valid, but no longer changed by it.
  uint64_t traffic = row->record().traffic;
  row->add_traffic(5);
  row->set_user_name(u"mallory");
  EXPECT_TRUE(row->removed());
  EXPECT_EQ(row->record().traffic, traffic);
  EXPECT_EQ(std::u16string(row->record().user_name).size(), 255u);
  // A removed row's identity is no longer listed, so NoteMount refuses it with -1.
  EXPECT_EQ(server_.NoteMount(row->identity(), docs->identity()), -1);

  // A row whose connection has already gone is removed without telling anyone.
  auto orphan_link = std::make_shared<FakeLink>();
  auto orphan = server_.AddClient(address_record("10.4.4.5", 0, 1, "p"), 2, orphan_link);
  // The link is dropped before removal, so the registry has no live connection to notify.
  orphan_link.reset();
  EXPECT_EQ(server_.RemoveClient(orphan->identity()), 0);
  // Removing client rows never destroyed either datastore's file-service state.
  EXPECT_FALSE(docs_gone || media_gone);
}

TEST_F(RegistryTest, RemovedDatastoreStaysValidWhileHeld) {
  std::vector<uint64_t> closed;
  bool destroyed = false;
  server_.set_file_service_factory(
      [&](Datastore&) { return std::make_unique<FakeFileService>(&closed, &destroyed); });
  auto datastore = server_.AddDatastore(datastore_record(u"docs", u"/srv/docs"), false);
  ASSERT_TRUE(datastore);
  // The datastore was written to the store, so it has a positive store id whose deletion can be
  // checked after removal.
  int32_t store_id = datastore->store_id();
  ASSERT_GT(store_id, 0);
  uint64_t rule = 0;
  ASSERT_EQ(datastore->AddFilter(address_record("10.5.5.5", 2, 1, "h"), true, &rule), 0);
  auto row = server_.AddClient(address_record("10.5.5.6", 0, 1, "h"), 77);
  ASSERT_EQ(server_.NoteMount(row->identity(), datastore->identity()), 0);
  // The weak pointer observes the datastore's lifetime without keeping it alive.
  std::weak_ptr<Datastore> watch = datastore;

  // A request of some connection holds it while the control interface removes it.
  std::shared_ptr<Datastore> request = server_.find_datastore(datastore->identity());
  // The test drops its own reference, leaving `request` as the only holder outside the registry.
  datastore.reset();
  ASSERT_EQ(server_.RemoveDatastore(request->identity()), 0);
  EXPECT_FALSE(server_.find_datastore(request->identity()));
  // Once removed it is unlisted, so mount queries naming it answer -1, but its record, its rules
  // and its file service still work for the holder.
  EXPECT_FALSE(request->listed());
  EXPECT_EQ(server_.IsMountedBy(row->identity(), request->identity()), -1);
  DatastoreRecord record{};
  ASSERT_EQ(request->GetRecord(&record), 0);
  EXPECT_EQ(std::u16string(record.name), u"docs");
  EXPECT_TRUE(request->find_filter(rule));
  request->close_client_handles(1);  // the file service still works on it
  EXPECT_EQ(closed.size(), 1u);
  DatastoreRecord gone{};
  gone.id = store_id;
  // Removal deleted the store entry at once, while the object stays alive until its last holder
  // lets go.
  EXPECT_NE(LoadNFSTarget(&gone), 0);  // out of the store
  EXPECT_FALSE(destroyed);

  // The last holder lets go: released with its file-service state; the row forgets it.
  request.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(server_.RemoveClient(row->identity()), 0);
  EXPECT_EQ(closed.size(), 1u);
}

TEST_F(RegistryTest, DatastoreRecordAndStore) {
  // datastore_record leaves check_flags at 3; dedicated and reserved are set here so the
  // byte-for-byte store comparison below covers them.
  DatastoreRecord in = datastore_record(u"docs", u"/srv/docs", 555);  // the id given is replaced
  in.dedicated = 1;
  in.reserved[0] = 0;
  auto datastore = server_.AddDatastore(in, false);
  ASSERT_TRUE(datastore);
  DatastoreRecord held = datastore->record();
  ASSERT_GT(held.id, 0);
  EXPECT_NE(held.id, 555);
  DatastoreRecord stored{};
  stored.id = held.id;
  ASSERT_EQ(LoadNFSTarget(&stored), 0);
  EXPECT_EQ(std::memcmp(&stored, &held, sizeof held), 0);

  // SetEnabled is written through to the store at once.
  ASSERT_EQ(datastore->SetEnabled(true), 0);
  ASSERT_EQ(LoadNFSTarget(&stored), 0);
  EXPECT_EQ(stored.enabled, 1);

  // The edit's id 9999 is ignored, and store_id keeps the stored id; the new path reaches the
  // store.
  DatastoreRecord edit = datastore_record(u"docs2", u"/srv/other", 9999);  // names an id of its own
  ASSERT_EQ(datastore->SetRecord(edit), 0);
  EXPECT_EQ(datastore->store_id(), held.id);
  ASSERT_EQ(LoadNFSTarget(&stored), 0);
  EXPECT_EQ(std::u16string(stored.path), u"/srv/other");

  // The store refuses a new datastore: nothing is added, and the caller learns why.
  test::BrokenStore broken(home_);
  int store_result = 0;
  // The store's failure code reaches the caller through the out parameter, and no datastore is
  // returned or listed.
  EXPECT_FALSE(server_.AddDatastore(datastore_record(u"lost", u"/srv/lost"), false, &store_result));
  EXPECT_NE(store_result, 0);
  EXPECT_EQ(server_.NextDatastore(datastore->identity()), nullptr);
  // Changing a live datastore also fails while the store is broken.
  EXPECT_NE(datastore->SetEnabled(false), 0);
}

TEST_F(RegistryTest, HostNameStates) {
  // Client rows: a name given with state 1 is kept and not looked up; otherwise cleared and
  // looked up: the loopback address has a name, a documentation address has none.
  auto named = server_.AddClient(address_record("127.0.0.1", 0, 1, "given.example"), 1);
  auto local = server_.AddClient(address_record("127.0.0.1", 0, 2, "stale.example"), 2);
  auto unnamed = server_.AddClient(address_record("192.0.2.1", 0, 0, "stale.example"), 3);
  EXPECT_EQ(named->name_state(), registry::kNamePresent);
  EXPECT_EQ(named->record().client_mark, 0);
  EXPECT_EQ(local->record().client_mark, 1);

  ASSERT_TRUE(wait_for_name(*local));
  EXPECT_EQ(local->name_state(), registry::kNamePresent);
  EXPECT_STREQ(local->record().host_name, "localhost");
  ASSERT_TRUE(wait_for_name(*unnamed));
  EXPECT_EQ(unnamed->name_state(), registry::kNameFailed);
  EXPECT_STREQ(unnamed->record().host_name, "");
  EXPECT_STREQ(named->record().host_name, "given.example");

  // Server-wide rules clear a name that is not present; a datastore's rule keeps its text until
  // its lookup succeeds (and keeps it when the lookup fails).
  auto datastore = server_.AddDatastore(datastore_record(u"docs", u"/srv/docs"), false);
  ASSERT_TRUE(datastore);
  uint64_t server_rule = 0, own_rule = 0, own_unnamed = 0;
  // State 2 on a server-wide rule is treated as not present: the old name is cleared, and the
  // lookup of a documentation address fails.
  ASSERT_EQ(server_.AddFilter(address_record("192.0.2.1", 0, 2, "old.example"), false, &server_rule), 0);
  ASSERT_EQ(datastore->AddFilter(address_record("127.0.0.1", 0, 0, "old.example"), false, &own_rule), 0);
  // The same address and state on a datastore rule keeps "old.example" after the failed lookup,
  // while the loopback rule above replaces its old name with "localhost".
  ASSERT_EQ(datastore->AddFilter(address_record("192.0.2.1", 0, 2, "old.example"), false, &own_unnamed), 0);
  auto rule = server_.find_filter(server_rule);
  ASSERT_TRUE(wait_for_name(*rule));
  EXPECT_EQ(rule->name_state(), registry::kNameFailed);
  EXPECT_STREQ(rule->record().host_name, "");
  auto own = datastore->find_filter(own_rule);
  ASSERT_TRUE(wait_for_name(*own));
  EXPECT_STREQ(own->record().host_name, "localhost");
  auto own_failed = datastore->find_filter(own_unnamed);
  ASSERT_TRUE(wait_for_name(*own_failed));
  EXPECT_EQ(own_failed->name_state(), registry::kNameFailed);
  EXPECT_STREQ(own_failed->record().host_name, "old.example");
}

TEST_F(RegistryTest, RemovalDuringALookupNeitherWaitsNorTakesTheResult) {
  // A resolver that holds every lookup until the test lets it answer.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> asked{0};
  // Each lookup counts itself and then blocks until `answer` is set, so a test can remove an entry
  // while its lookup is known to be under way.
  auto slow_resolver = [&](uint32_t, char* name, size_t size) {
    ++asked;
    answered.wait();
    std::snprintf(name, size, "late.example");
    return true;
  };
  std::shared_ptr<AddressEntry> removed_row, listed_row;
  std::shared_ptr<AddressEntry> removed_rule;
  {
    // This server is scoped to the block, so its destructor joins the lookups before the checks
    // that follow it.
    registry::FileServer server(slow_resolver);
    removed_row = server.AddClient(address_record("10.6.6.1"), 1);
    // The wait ensures the lookup has started before the row is removed.
    ASSERT_TRUE(test::wait_until([&] { return asked.load() == 1; }));
    // The lookup is under way: removal returns without it.
    ASSERT_EQ(server.RemoveClient(removed_row->identity()), 0);
    uint64_t rule = 0;
    // A rule with name state 0 also starts a lookup, the second one asked.
    ASSERT_EQ(server.AddFilter(address_record("10.6.6.2"), true, &rule), 0);
    removed_rule = server.find_filter(rule);
    ASSERT_TRUE(test::wait_until([&] { return asked.load() == 2; }));
    ASSERT_EQ(server.RemoveFilter(rule), 0);
    listed_row = server.AddClient(address_record("10.6.6.3"), 3);
    ASSERT_TRUE(test::wait_until([&] { return asked.load() == 3; }));

    // All three blocked lookups now return "late.example", but only the still-listed row may take
    // it.
    answer.set_value();
    ASSERT_TRUE(wait_for_name(*listed_row));
  }
  // The server is gone and its lookups joined: the removed entries never took their answers.
  EXPECT_EQ(listed_row->name_state(), registry::kNamePresent);
  EXPECT_STREQ(listed_row->record().host_name, "late.example");
  for (const auto& entry : {removed_row, removed_rule}) {
    EXPECT_TRUE(entry->removed());
    EXPECT_EQ(entry->name_state(), registry::kNameNone);
    EXPECT_STREQ(entry->record().host_name, "");
  }
}

}  // namespace
}  // namespace tarnwell
