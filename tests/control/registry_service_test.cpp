// The control procedures over a real registry and a real store in a temporary home, called
// through the client stubs and the control server on a real socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "control/control_client.h"
#include "control/control_server.h"
#include "server/control/registry_control_service.h"
#include "server/registry/file_server.h"
#include "store/rostery.h"
#include "tests/support/support.h"

namespace tarnwell::server {
namespace {

using control::ControlClient;

// Copies the UTF-16 name and path into the zeroed arrays, with an id and check_flags set the way a
// caller might send them.
DatastoreRecord datastore_record(const std::u16string& name, const std::u16string& path) {
  DatastoreRecord record{};
  std::copy(name.begin(), name.end(), record.name);
  std::copy(path.begin(), path.end(), record.path);
  record.id = 12345;  // whatever the caller sends, a new datastore gets the store's id
  record.check_flags = 3;
  return record;
}

// A rule record with id -1, the IPv4 address parsed by inet_pton into network byte order, and the
// given level.
AddressRecord rule(const char* ipv4, uint8_t level = 0) {
  AddressRecord record{};
  record.id = -1;
  inet_pton(AF_INET, ipv4, &record.address);
  record.level = level;
  return record;
}

// Presents any record as the byte pointer the control stubs take.
uint8_t* bytes(void* record) { return static_cast<uint8_t*>(record); }

// Two-call pattern: the first call, with no buffer, must return ROSTERY_MORE_DATA and the size in
// bytes, and anything else or a size of 0 means no filters; the buffer holds size / 4 int32 ids,
// and the size from the second call trims it to what was written.
std::vector<int32_t> stored_filter_ids(int owner) {
  unsigned size = 0;
  if (GetFilters(owner, nullptr, 0, &size) != ROSTERY_MORE_DATA || size == 0) return {};
  std::vector<int32_t> ids(size / 4);
  EXPECT_EQ(GetFilters(owner, ids.data(), size, &size), 0);
  ids.resize(size / 4);
  return ids;
}

// While it lives every store call fails: the store's file name points at a folder.
class BrokenStore {
 public:
  // Saves any existing ROSTERY_DB so the destructor can restore it; if there was none, the
  // destructor unsets the variable.
  explicit BrokenStore(const std::filesystem::path& folder) {
    if (const char* old = std::getenv("ROSTERY_DB")) old_ = old;
    setenv("ROSTERY_DB", folder.c_str(), 1);
  }
  ~BrokenStore() {
    if (old_) setenv("ROSTERY_DB", old_->c_str(), 1);
    else unsetenv("ROSTERY_DB");
  }

 private:
  std::optional<std::string> old_;
};

class ControlOverRegistry : public ::testing::Test {
 protected:
  // The control server listens on the home's socket before any test calls through client_.
  void SetUp() override { ASSERT_EQ(control_.start(home_.control_socket()), 0); }

  // Every handle of an enumeration, walked as the web pages walk it.
  template <typename Next>
  std::vector<int64_t> walk(Next next) {
    // Starting from handle 0, each call gives the next handle; the walk stops at a non-zero result
    // or a next handle of 0, so an error part-way through just shortens the list.
    std::vector<int64_t> handles;
    int64_t handle = 0;
    for (;;) {
      int64_t following = 0;
      if (next(handle, &following) != 0 || following == 0) break;
      handles.push_back(following);
      handle = following;
    }
    return handles;
  }
  std::vector<int64_t> datastores() {
    return walk([&](int64_t h, int64_t* n) { return client_.CtlNextDatastore(h, n); });
  }
  std::vector<int64_t> filters(int64_t datastore) {
    return walk([&](int64_t h, int64_t* n) { return client_.CtlNextFilter(datastore, h, n); });
  }
  // Adds a datastore at /srv/<name> and expects both success and a non-zero handle.
  int64_t add_datastore(const std::u16string& name) {
    DatastoreRecord record = datastore_record(name, u"/srv/" + name);
    int64_t handle = 0;
    EXPECT_EQ(client_.CtlAddDatastore(&handle, bytes(&record), sizeof record), 0);
    EXPECT_NE(handle, 0);
    return handle;
  }
  // When result is given it receives the call's return value, so tests can check refusals; the
  // record starts zeroed.
  DatastoreRecord get_datastore(int64_t handle, int32_t* result = nullptr) {
    DatastoreRecord record{};
    int32_t r = client_.CtlGetDatastore(handle, bytes(&record), sizeof record);
    if (result != nullptr) *result = r;
    return record;
  }

  test::TempHome home_;
  // The file server gets a resolver that writes "resolved.example" and reports success for every
  // lookup.
  registry::FileServer server_{[](uint32_t, char* name, size_t size) {
    std::snprintf(name, size, "resolved.example");
    return true;
  }};
  // Declaration order is construction order: service_ wraps server_, control_ serves service_, and
  // client_ binds to the home's socket, so each member is built after what it uses and destroyed
  // before it.
  RegistryControlService service_{server_};
  control::ControlServer control_{service_};
  ControlClient client_{std::make_shared<control::ControlBinding>(home_.control_socket())};
};

TEST_F(ControlOverRegistry, DatastoresAreAddedListedChangedAndDeleted) {
  int64_t none = 7;
  // With no datastores, a walk from 0 succeeds and sets next to 0; the starting value 7 shows it
  // was overwritten.
  EXPECT_EQ(client_.CtlNextDatastore(0, &none), 0);
  EXPECT_EQ(none, 0);
  int32_t result = 0;
  get_datastore(0, &result);
  // Handle 0 names no datastore, so Get returns -1.
  EXPECT_EQ(result, -1);

  int64_t media = add_datastore(u"media");
  int64_t docs = add_datastore(u"docs");
  // The walk lists datastores in the order they were added.
  EXPECT_EQ(datastores(), (std::vector<int64_t>{media, docs}));
  // Usable by the file service at once.
  ASSERT_NE(server_.find_datastore(static_cast<uint64_t>(media)), nullptr);

  DatastoreRecord record = get_datastore(media, &result);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(std::u16string(record.name), u"media");
  // The id is the store's own and positive; loading by that id confirms the path reached the
  // store.
  ASSERT_GT(record.id, 0);
  DatastoreRecord stored{};
  stored.id = record.id;
  ASSERT_EQ(LoadNFSTarget(&stored), 0);
  EXPECT_EQ(std::u16string(stored.path), u"/srv/media");

  // A change with another id stays on this datastore's own stored definition.
  const int32_t own_id = record.id;
  // media's record goes back with docs' id and a new name; the set must rename media in the store
  // and leave docs untouched.
  DatastoreRecord docs_record = get_datastore(docs);
  std::u16string renamed = u"pictures";
  std::fill(std::begin(record.name), std::end(record.name), u'\0');
  std::copy(renamed.begin(), renamed.end(), record.name);
  record.id = docs_record.id;
  EXPECT_EQ(client_.CtlSetDatastore(media, bytes(&record), sizeof record), 0);
  EXPECT_EQ(get_datastore(media).id, own_id);
  stored.id = own_id;
  ASSERT_EQ(LoadNFSTarget(&stored), 0);
  EXPECT_EQ(std::u16string(stored.name), u"pictures");
  stored.id = docs_record.id;
  ASSERT_EQ(LoadNFSTarget(&stored), 0);
  EXPECT_EQ(std::u16string(stored.name), u"docs");

  EXPECT_EQ(client_.CtlEnableDatastore(media, 5), 0);
  // Any non-zero enable flag is stored as 1, as 5 shows.
  EXPECT_EQ(get_datastore(media).enabled, 1);
  EXPECT_EQ(client_.CtlEnableDatastore(media, 0), 0);
  stored.id = own_id;
  ASSERT_EQ(LoadNFSTarget(&stored), 0);
  EXPECT_EQ(stored.enabled, 0);

  EXPECT_EQ(client_.CtlDeleteDatastore(media), 0);
  // Deleting the same handle a second time returns -1.
  EXPECT_EQ(client_.CtlDeleteDatastore(media), -1);
  EXPECT_EQ(server_.find_datastore(static_cast<uint64_t>(media)), nullptr);
  // The stored definition is gone as well, not only the in-memory entry.
  EXPECT_NE(LoadNFSTarget(&stored), 0);
  int64_t next = 5;
  // Walking from a deleted handle is an error, and next is still set to 0.
  EXPECT_EQ(client_.CtlNextDatastore(media, &next), -1);
  EXPECT_EQ(next, 0);
  get_datastore(media, &result);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(client_.CtlEnableDatastore(media, 1), -1);
  EXPECT_EQ(client_.CtlLinkDatastoreGroup(media, 0, 2, "staff"), -1);
  EXPECT_EQ(datastores(), std::vector<int64_t>{docs});
}

TEST_F(ControlOverRegistry, RecordsOfTheWrongSizeAreRefusedAndChangeNothing) {
  int64_t docs = add_datastore(u"docs");
  DatastoreRecord record = datastore_record(u"x", u"/srv/x");
  std::vector<uint8_t> big(2000);
  std::memcpy(big.data(), &record, sizeof record);
  int64_t handle = 9;
  // 1000 and 2000 bytes are refused, and the out handle is reset to 0 on refusal, overwriting the
  // 9.
  EXPECT_EQ(client_.CtlAddDatastore(&handle, big.data(), 1000), kBadRecordSize);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(client_.CtlAddDatastore(&handle, big.data(), 2000), kBadRecordSize);
  // Set, Get and AddFilter check the record size in the same way, for the server-wide list (0) and
  // for docs.
  EXPECT_EQ(client_.CtlSetDatastore(docs, big.data(), 1051), kBadRecordSize);
  EXPECT_EQ(client_.CtlGetDatastore(docs, big.data(), 2000), kBadRecordSize);
  AddressRecord row = rule("10.0.0.1");
  EXPECT_EQ(client_.CtlAddFilter(0, bytes(&row), 687), kBadRecordSize);
  EXPECT_EQ(client_.CtlAddFilter(docs, big.data(), 1052), kBadRecordSize);
  // After the refusals only docs exists, with no rule in memory or in the store.
  EXPECT_EQ(datastores(), std::vector<int64_t>{docs});
  EXPECT_TRUE(filters(0).empty());
  EXPECT_TRUE(filters(docs).empty());
  EXPECT_TRUE(stored_filter_ids(0).empty());
}

TEST_F(ControlOverRegistry, ClientRowsAreListedAndARemovedRowIsNeverTouchedAgain) {
  int64_t docs = add_datastore(u"docs");
  int64_t media = add_datastore(u"media");
  AddressRecord in = rule("192.0.2.7");
  in.id = 0;
  // Two rows from the same address record; identity() gives the handle that the control procedures
  // use for a row.
  auto row = server_.AddClient(in, 77);
  auto other = server_.AddClient(in, 78);
  ASSERT_TRUE(row && other);
  const auto row_handle = static_cast<int64_t>(row->identity());
  std::vector<int64_t> rows =
      walk([&](int64_t h, int64_t* n) { return client_.CtlNextClient(h, n); });
  // Rows are listed in the order they were added.
  EXPECT_EQ(rows, (std::vector<int64_t>{row_handle, static_cast<int64_t>(other->identity())}));

  // Changes made on the live row show through CtlGetClient at once.
  row->add_traffic(4096);
  row->set_user_name(u"alice");
  AddressRecord got{};
  ASSERT_EQ(client_.CtlGetClient(row_handle, bytes(&got), sizeof got), 0);
  EXPECT_EQ(got.traffic, 4096u);
  EXPECT_EQ(got.client_mark, 1);
  EXPECT_EQ(std::u16string(got.user_name), u"alice");

  int32_t answer = 9;
  EXPECT_EQ(client_.CtlIsClientMounted(row_handle, docs, &answer), 0);
  EXPECT_EQ(answer, 0);
  // Once NoteMount records the mount, IsClientMounted answers 1 for that datastore only.
  ASSERT_EQ(server_.NoteMount(row->identity(), static_cast<uint64_t>(docs)), 0);
  EXPECT_EQ(client_.CtlIsClientMounted(row_handle, docs, &answer), 0);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(client_.CtlIsClientMounted(row_handle, media, &answer), 0);
  EXPECT_EQ(answer, 0);
  // An unknown datastore handle, or client handle 0, gives -1 rather than an answer of 0.
  EXPECT_EQ(client_.CtlIsClientMounted(row_handle, 12345, &answer), -1);
  EXPECT_EQ(client_.CtlIsClientMounted(0, docs, &answer), -1);

  got.traffic = 1;
  // SetClient writes the record back into the live row.
  EXPECT_EQ(client_.CtlSetClient(row_handle, bytes(&got), sizeof got), 0);
  EXPECT_EQ(row->record().traffic, 1u);

  EXPECT_EQ(client_.CtlRemoveClient(row_handle), 0);
  EXPECT_EQ(client_.CtlRemoveClient(row_handle), -1);
  // The connection still holds its row and goes on counting: nothing reaches the removed row.
  row->add_traffic(100);
  row->set_user_name(u"mallory");
  // The removed row keeps its earlier values, traffic 1 and the old user name, though the
  // connection went on adding traffic and set a new name.
  EXPECT_EQ(row->record().traffic, 1u);
  EXPECT_EQ(std::u16string(row->record().user_name), u"alice");
  int64_t next = 5;
  EXPECT_EQ(client_.CtlNextClient(row_handle, &next), 0);  // a removed row ends the walk
  EXPECT_EQ(next, 0);
  // Get and Set on the removed handle fail with -1.
  EXPECT_EQ(client_.CtlGetClient(row_handle, bytes(&got), sizeof got), -1);
  EXPECT_EQ(client_.CtlSetClient(row_handle, bytes(&got), sizeof got), -1);
}

TEST_F(ControlOverRegistry, ServerWideRulesFollowTheStore) {
  AddressRecord in = rule("198.51.100.4", 2);
  // Datastore handle 0 selects the server-wide list.
  ASSERT_EQ(client_.CtlAddFilter(0, bytes(&in), sizeof in), 0);
  std::vector<int64_t> listed = filters(0);
  ASSERT_EQ(listed.size(), 1u);
  std::vector<int32_t> stored = stored_filter_ids(0);
  ASSERT_EQ(stored.size(), 1u);
  AddressRecord got{};
  ASSERT_EQ(client_.CtlGetFilter(0, listed[0], bytes(&got), sizeof got), 0);
  // The record's id is the store's id for the rule, while its handle comes from the listing.
  EXPECT_EQ(got.id, stored[0]);
  EXPECT_EQ(got.level, 2);
  EXPECT_EQ(got.address, in.address);

  got.level = 0;
  EXPECT_EQ(client_.CtlSetFilter(0, listed[0], bytes(&got), sizeof got), 0);
  AddressRecord reloaded{};
  reloaded.id = stored[0];
  // Loading by id shows the level change reached the store.
  ASSERT_EQ(LoadFilter(&reloaded), 0);
  EXPECT_EQ(reloaded.level, 0);

  {
    // Inside this scope every store call fails; leaving it restores ROSTERY_DB.
    BrokenStore broken(home_.path());
    AddressRecord refused = rule("203.0.113.9");
    // A rule the store cannot save is not added: the list still holds one.
    EXPECT_NE(client_.CtlAddFilter(0, bytes(&refused), sizeof refused), 0);
    EXPECT_EQ(filters(0).size(), 1u);
    // The store cannot delete it, so it stays listed.
    int32_t result = client_.CtlDeleteFilter(0, listed[0]);
    // The store's failure comes back as its own code, not the -1 given for an unknown handle.
    EXPECT_NE(result, 0);
    EXPECT_NE(result, -1);
    EXPECT_EQ(filters(0), listed);
  }
  // With the store working again the same delete succeeds and the store holds no rule.
  EXPECT_EQ(client_.CtlDeleteFilter(0, listed[0]), 0);
  EXPECT_TRUE(filters(0).empty());
  EXPECT_TRUE(stored_filter_ids(0).empty());
  int64_t next = 5;
  // Walking from a deleted server-wide rule ends the listing with 0 rather than failing.
  EXPECT_EQ(client_.CtlNextFilter(0, listed[0], &next), 0);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(client_.CtlGetFilter(0, listed[0], bytes(&got), sizeof got), -1);
  EXPECT_EQ(client_.CtlSetFilter(0, listed[0], bytes(&got), sizeof got), -1);
  EXPECT_EQ(client_.CtlDeleteFilter(0, listed[0]), -1);
}

TEST_F(ControlOverRegistry, DatastoreRulesLiveAndDieWithTheirDatastore) {
  int64_t docs = add_datastore(u"docs");
  // Datastore rules are stored under an owner number: the datastore's store id plus
  // ROSTERY_DATASTORE_FILTER_OWNER.
  const int owner = get_datastore(docs).id + ROSTERY_DATASTORE_FILTER_OWNER;
  AddressRecord first = rule("10.1.0.1"), second = rule("10.1.0.2", 2);
  ASSERT_EQ(client_.CtlAddFilter(docs, bytes(&first), sizeof first), 0);
  ASSERT_EQ(client_.CtlAddFilter(docs, bytes(&second), sizeof second), 0);
  std::vector<int64_t> listed = filters(docs);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(stored_filter_ids(owner).size(), 2u);
  EXPECT_TRUE(filters(0).empty());  // not server-wide
  AddressRecord got{};
  ASSERT_EQ(client_.CtlGetFilter(docs, listed[1], bytes(&got), sizeof got), 0);
  EXPECT_EQ(got.level, 2);
  // A rule is named only within its own list.
  EXPECT_EQ(client_.CtlGetFilter(0, listed[1], bytes(&got), sizeof got), -1);

  {
    // The store cannot delete it: the error is reported, yet the rule is gone from memory.
    BrokenStore broken(home_.path());
    int32_t result = client_.CtlDeleteFilter(docs, listed[0]);
    EXPECT_NE(result, 0);
    EXPECT_NE(result, -1);
  }
  // Only the second rule remains listed after the failed delete.
  EXPECT_EQ(filters(docs), std::vector<int64_t>{listed[1]});

  // Deleting the datastore takes its rules with it: later calls naming it fail with -1, except the
  // walk.
  EXPECT_EQ(client_.CtlDeleteDatastore(docs), 0);
  int64_t next = 5;
  EXPECT_EQ(client_.CtlNextFilter(docs, 0, &next), 0);  // an empty listing, not an error
  EXPECT_EQ(next, 0);
  EXPECT_EQ(client_.CtlAddFilter(docs, bytes(&first), sizeof first), -1);
  EXPECT_EQ(client_.CtlGetFilter(docs, listed[1], bytes(&got), sizeof got), -1);
  EXPECT_EQ(client_.CtlDeleteFilter(docs, listed[1]), -1);
}

TEST_F(ControlOverRegistry, GroupsAreLinkedThroughTheStore) {
  int64_t docs = add_datastore(u"docs");
  // The group is made directly in the store before it is linked.
  ASSERT_EQ(addeditgroup(-1, "staff", 0), 0);
  // The link takes the datastore handle, the integers 0 and 2, and the group name.
  EXPECT_EQ(client_.CtlLinkDatastoreGroup(docs, 0, 2, "staff"), 0);
  unsigned size = 0;
  // A size query with no buffer reports more data and 4 bytes after this single link.
  EXPECT_EQ(getnfstargetgroups(get_datastore(docs).id, nullptr, 0, &size), ROSTERY_MORE_DATA);
  EXPECT_EQ(size, 4u);
}

}  // namespace
}  // namespace tarnwell::server

namespace tarnwell::server {
namespace {

// tarnctl, run as its own process, against the control server of this process.
class Tarnctl : public ControlOverRegistry {
 protected:
  // Runs the tarnctl binary with the fixture's home environment, so it reaches this process's
  // control server through the home's control socket.
  test::RunResult tarnctl(std::vector<std::string> args) {
    return test::run(test::bin_dir() / "tarnctl", args, home_.env());
  }
};

TEST_F(Tarnctl, ManagesDatastoresByNameWithTablesAndJson) {
  // --check-users sets check_flags to 1 and --read-only sets bit 0 of options; the new datastore
  // is enabled.
  auto added = tarnctl({"datastore", "add", "--name", "Média", "--path", "/srv/media",
                        "--check-users", "--read-only"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.out.find("Média"), std::string::npos) << added.out;
  ASSERT_EQ(datastores().size(), 1u);
  int64_t handle = datastores()[0];
  DatastoreRecord record = get_datastore(handle);
  EXPECT_EQ(record.enabled, 1);
  EXPECT_EQ(record.options & 1, 1);
  EXPECT_EQ(record.check_flags, 1);

  // Edit finds the datastore as "média" although it was added as "Média", so the name lookup
  // ignores the case of the accented letter; --read-only=off clears bit 0.
  auto edited = tarnctl({"datastore", "edit", "média", "--read-only=off", "--dedicated",
                         "--path", "/srv/m2"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  record = get_datastore(handle);
  EXPECT_EQ(record.options & 1, 0);
  EXPECT_EQ(record.dedicated, 1);
  EXPECT_EQ(std::u16string(record.path), u"/srv/m2");

  // disable also accepts the numeric handle in place of a name.
  ASSERT_EQ(tarnctl({"datastore", "disable", std::to_string(handle)}).status, 0);
  EXPECT_EQ(get_datastore(handle).enabled, 0);

  auto listed = tarnctl({"--json", "datastore", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // JSON output gives the handle, the name in UTF-8, and enabled as a boolean.
  EXPECT_NE(listed.out.find("\"handle\": " + std::to_string(handle)), std::string::npos);
  EXPECT_NE(listed.out.find("\"name\": \"Média\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"enabled\": false"), std::string::npos) << listed.out;
  auto table = tarnctl({"datastores"});
  // Without --json, the table's first line starts with HANDLE.
  EXPECT_EQ(table.out.rfind("HANDLE", 0), 0u) << table.out;

  ASSERT_EQ(addeditgroup(-1, "staff", 0), 0);
  EXPECT_EQ(tarnctl({"datastore", "link", "Média", "staff", "--level", "read-only"}).status, 0);
  unsigned size = 0;
  // record.id is the store id read back after the edit; the link is stored against it.
  EXPECT_EQ(getnfstargetgroups(record.id, nullptr, 0, &size), ROSTERY_MORE_DATA);
  EXPECT_EQ(size, 4u);

  // Deleting an unknown name exits 1 and names it in the message.
  auto missing = tarnctl({"datastore", "delete", "nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no datastore named nowhere"), std::string::npos);
  ASSERT_EQ(tarnctl({"datastore", "delete", "Média"}).status, 0);
  EXPECT_TRUE(datastores().empty());
  auto empty = tarnctl({"--json", "datastore", "list"});
  // An empty list prints as a bare JSON array.
  EXPECT_EQ(empty.out, "[]\n");
}

TEST_F(Tarnctl, ManagesRulesAndClients) {
  int64_t docs = add_datastore(u"docs");
  // Without --datastore a rule is server-wide; with it, the rule joins that datastore's list.
  ASSERT_EQ(tarnctl({"filter", "add", "10.2.0.1", "--level", "read-only", "--host", "gw.lan"}).status, 0);
  ASSERT_EQ(tarnctl({"filter", "add", "10.2.0.9", "--datastore", "docs"}).status, 0);
  std::vector<int64_t> server_wide = filters(0);
  ASSERT_EQ(server_wide.size(), 1u);
  ASSERT_EQ(filters(docs).size(), 1u);
  auto listed = tarnctl({"--json", "filter", "list"});
  EXPECT_NE(listed.out.find("\"address\": \"10.2.0.1\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"host_name\": \"gw.lan\""), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"level\": \"read-only\""), std::string::npos) << listed.out;

  // edit takes the rule's handle, and --level full stores level 0.
  ASSERT_EQ(tarnctl({"filter", "edit", std::to_string(server_wide[0]), "--level", "full"}).status, 0);
  AddressRecord got{};
  ASSERT_EQ(client_.CtlGetFilter(0, server_wide[0], bytes(&got), sizeof got), 0);
  EXPECT_EQ(got.level, 0);
  // Deleting a datastore rule needs the datastore's name as well as the rule's handle.
  ASSERT_EQ(tarnctl({"filter", "delete", std::to_string(filters(docs)[0]), "--datastore", "docs"}).status, 0);
  EXPECT_TRUE(filters(docs).empty());

  AddressRecord in{};
  inet_pton(AF_INET, "192.0.2.44", &in.address);
  in.name_state = 1;
  std::snprintf(in.host_name, sizeof in.host_name, "laptop.lan");
  // The row carries an address, a host name, a user name and traffic, and the listing must show
  // each of them.
  auto row = server_.AddClient(in, 99);
  row->set_user_name(u"bob");
  row->add_traffic(123456);
  auto clients = tarnctl({"client", "list"});
  ASSERT_EQ(clients.status, 0) << clients.err;
  EXPECT_NE(clients.out.find("192.0.2.44"), std::string::npos) << clients.out;
  EXPECT_NE(clients.out.find("laptop.lan"), std::string::npos);
  EXPECT_NE(clients.out.find("bob"), std::string::npos);
  EXPECT_NE(clients.out.find("123456"), std::string::npos);
  // Removing by identity drops the row from the server's client list; a second removal exits 1.
  ASSERT_EQ(tarnctl({"client", "remove", std::to_string(row->identity())}).status, 0);
  EXPECT_FALSE(server_.ContainsEntry(registry::ListKind::kClients, row->identity()));
  EXPECT_EQ(tarnctl({"client", "remove", std::to_string(row->identity())}).status, 1);
}

TEST_F(Tarnctl, ReportsUsageErrorsAndAnAbsentServer) {
  // Exit 2 marks usage errors: no command, a datastore add with only a name, an unparsable
  // address, and an unknown option.
  EXPECT_EQ(tarnctl({}).status, 2);
  EXPECT_EQ(tarnctl({"datastore", "add", "--name", "x"}).status, 2);
  EXPECT_EQ(tarnctl({"filter", "add", "not-an-address"}).status, 2);
  EXPECT_EQ(tarnctl({"--bogus"}).status, 2);
  // Once the control server stops, tarnctl cannot reach it, reports "not reachable" and exits 1.
  control_.stop();
  auto down = tarnctl({"datastore", "list"});
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find("not reachable"), std::string::npos) << down.err;
}

}  // namespace
}  // namespace tarnwell::server
