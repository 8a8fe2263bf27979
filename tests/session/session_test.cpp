// Login, listing and mount driven through the dispatcher in-process, over a real store: the
// access decisions and the per-connection mount state.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/identity.h"
#include "server/protocol/dispatcher.h"
#include "server/protocol/name_list.h"
#include "server/registry/file_server.h"
#include "server/session/session_handlers.h"
#include "tests/support/daemon.h"

namespace tarnwell::server {
namespace {

using test::DatastoreSpec;

// Each UTF-16 unit is written low byte first. The vector is then zero-filled to whichever is
// larger: the encoded text plus a two-byte terminator, or field_bytes. For example, u"ab" becomes
// 61 00 62 00 00 00, and with field_bytes 10 it becomes those six bytes followed by four more
// zeros.
std::vector<uint8_t> utf16(std::u16string_view text, size_t field_bytes = 0) {
  std::vector<uint8_t> out;
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.resize(std::max(out.size() + 2, field_bytes), 0);
  return out;
}

// The input is the challenge bytes followed by the password as UTF-16 low byte first, with no
// terminator. An empty password therefore hashes the challenge alone. The length that EVP_Digest
// reports is not used, because MD5 always fills all 16 bytes.
std::array<uint8_t, 16> md5(std::span<const uint8_t> challenge, std::u16string_view password) {
  std::vector<uint8_t> data(challenge.begin(), challenge.end());
  for (char16_t unit : password) {
    data.push_back(static_cast<uint8_t>(unit));
    data.push_back(static_cast<uint8_t>(unit >> 8));
  }
  std::array<uint8_t, 16> digest{};
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr);
  return digest;
}

// One connection's view of the server: its ClientState, its client row, and the dispatcher.
struct Connection {
  // Each Connection gets a fresh identity and registers its own client row, so two connections
  // from the same address are still separate clients. inet_pton stores the address in network byte
  // order.
  Connection(registry::FileServer& server, const Dispatcher& dispatcher, const char* address)
      : dispatcher(dispatcher) {
    client.connection_id = platform::new_identity();
    inet_pton(AF_INET, address, &client.address);
    AddressRecord record{};
    record.address = client.address;
    record.name_state = 1;
    client.client_row = server.AddClient(record, client.connection_id);
  }

  // The payload is moved into stored so the span in the request stays valid while dispatch runs. A
  // missing reply comes back as an empty optional, which the tests use to show that a request was
  // dropped.
  std::optional<Message> send(int32_t type, std::vector<uint8_t> payload = {}, uint64_t handle = 0) {
    Request request;
    request.header.type = type;
    request.header.payload_length = static_cast<uint32_t>(payload.size());
    request.header.datastore_handle = handle;
    stored = std::move(payload);
    // An empty payload gets a default span rather than a span over an empty vector.
    request.payload = stored.empty() ? std::span<const uint8_t>() : std::span<const uint8_t>(stored);
    return dispatcher.dispatch(request, client);
  }

  // The login request is 516 bytes: subcommand 1 in byte 0 and the user name from byte 4. A
  // 255-unit name fills it exactly: 4 + 255*2 + 2 = 516. Only a 12-byte reply is read, and its
  // last eight bytes are the challenge. Any other reply yields eight zero bytes.
  std::array<uint8_t, 8> challenge(std::u16string_view user) {
    std::vector<uint8_t> payload(516, 0);
    payload[0] = 1;
    auto name = utf16(user);
    std::copy(name.begin(), name.end(), payload.begin() + 4);
    auto reply = send(1, payload);
    std::array<uint8_t, 8> bytes{};
    if (reply && reply->payload.size() == 12) std::copy_n(reply->payload.data() + 4, 8, bytes.begin());
    return bytes;
  }

  // Subcommand 2 carries the 16-byte digest at offset 4. The value 999 stands for no reply, and no
  // case expects it.
  int32_t respond(std::span<const uint8_t, 16> digest) {
    std::vector<uint8_t> payload(516, 0);
    payload[0] = 2;
    std::copy(digest.begin(), digest.end(), payload.begin() + 4);
    auto reply = send(1, payload);
    return reply ? reply->header.status : 999;
  }

  // The challenge and the response must go over the same Connection, because the server checks the
  // digest against that connection's own challenge.
  int32_t login(std::u16string_view user, std::u16string_view password) {
    auto bytes = challenge(user);
    return respond(md5(bytes, password));
  }

  // Status and handle of a mount.
  std::pair<int32_t, uint64_t> mount(std::u16string_view name) {
    // Type 4 takes a terminated UTF-16 name. A missing reply maps to {999, 0} so it cannot pass
    // for any real status.
    auto reply = send(4, utf16(name));
    if (!reply) return {999, 0};
    return {reply->header.status, reply->header.datastore_handle};
  }

  // This is held by reference, so a Connection must not outlive the fixture that owns the
  // dispatcher.
  const Dispatcher& dispatcher;
  ClientState client;
  // This owns the bytes of the most recent request payload, which request.payload points into.
  std::vector<uint8_t> stored;
};

class SessionTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home_ exists before daemon_ uses it. The lambda
  // resolves datastore handles through server_, which therefore must be declared before
  // dispatcher_.
  SessionTest() : daemon_(home_), dispatcher_(&server_, [this](uint64_t handle) {
    return server_.find_datastore(handle);
  }) {
    install_session_handlers(dispatcher_);
  }

  // Adds the datastore to the store and to the running registry.
  int32_t add(DatastoreSpec spec) {
    // By default each datastore lives under home/data/<name>, so datastores in one test never
    // share a folder.
    if (spec.path.empty()) spec.path = (home_.path() / "data" / spec.name).string();
    // The datastore is first written to the store. Its record is then read back by id, so the
    // running registry sees exactly what the store holds. EXPECT is used instead of ASSERT because
    // this helper returns a value.
    const int32_t id = daemon_.add_datastore(spec);
    DatastoreRecord record{};
    record.id = id;
    EXPECT_EQ(LoadNFSTarget(&record), 0);
    EXPECT_NE(server_.AddDatastore(record, true), nullptr);
    return id;
  }

  // The Connection is returned by value but refers to server_ and dispatcher_, so it is only
  // usable while the fixture lives.
  Connection connect(const char* address = "127.0.0.1") {
    return Connection(server_, dispatcher_, address);
  }

  test::TempHome home_;
  test::Daemon daemon_;  // only its store helpers; the daemon is not started
  registry::FileServer server_;
  Dispatcher dispatcher_;
};

TEST_F(SessionTest, ChallengeReplyShapeAndFreshBytes) {
  auto c = connect();
  auto reply = c.send(1, [] {
    std::vector<uint8_t> p(516, 0);
    p[0] = 1;
    return p;
  }());
  ASSERT_TRUE(reply);
  // The challenge reply has type 129 and status 0. Its first four bytes hold 1 and the other eight
  // are the challenge.
  EXPECT_EQ(reply->header.type, 129);
  EXPECT_EQ(reply->header.status, 0);
  ASSERT_EQ(reply->payload.size(), 12u);
  EXPECT_EQ(wire::load_u32(reply->payload.data()), 1u);
  auto first = c.challenge(u"x");
  auto second = c.challenge(u"x");
  // Two challenges in a row on one connection must differ, so an old challenge cannot be replayed.
  EXPECT_NE(first, second);
}

TEST_F(SessionTest, LoginOutcomes) {
  daemon_.add_user("alice", "secret");
  daemon_.add_user("nopass", "");
  const std::string long_name(255, 'n');
  // A 255-character name is the longest that fits the 516-byte request with its terminator.
  daemon_.add_user(long_name, "pw");
  struct Case {
    std::u16string user;
    std::u16string password;
    int32_t status;
  } cases[] = {
      {u"alice", u"secret", 0},
      {u"alice", u"wrong", -8},
      {u"ALICE", u"secret", 0},           // names are looked up ignoring case
      {u"nopass", u"", 0},                // MD5 of the challenge alone
      {std::u16string(255, u'n'), u"pw", 0},  // a 255-character name is kept whole
      {u"ghost", u"", -8},                // unknown users never log in, not even without password
  };
  for (const auto& c : cases) {
    // A fresh connection for each case keeps one case's challenge and login state from reaching
    // the next.
    auto conn = connect();
    EXPECT_EQ(conn.login(c.user, c.password), c.status) << std::string(c.user.begin(), c.user.end());
  }
}

TEST_F(SessionTest, ShortOrUnknownLoginRequestsGetNoReply) {
  auto c = connect();
  // At 515 bytes the request is one byte short of the fixed 516, so the dispatcher sends no reply
  // at all.
  EXPECT_FALSE(c.send(1, std::vector<uint8_t>(515, 0)));
  std::vector<uint8_t> unknown(516, 0);
  // Byte 0 selects the subcommand, and 3 is neither challenge (1) nor response (2), so this
  // request also gets no reply.
  unknown[0] = 3;
  EXPECT_FALSE(c.send(1, unknown));
}

TEST_F(SessionTest, ResponseOnAnotherConnectionFails) {
  daemon_.add_user("alice", "secret");
  auto first = connect();
  auto second = connect();
  auto bytes = first.challenge(u"alice");
  // The second connection needs a challenge of its own. Otherwise its refusal could come from
  // having no challenge rather than from holding a different one.
  second.challenge(u"alice");
  // The digest is built from the first connection's bytes, so on the second connection it cannot
  // match: -8.
  EXPECT_EQ(second.respond(md5(bytes, u"secret")), -8);
  EXPECT_EQ(first.respond(md5(bytes, u"secret")), 0);
  // The challenge stays until the next one: the same response is accepted again.
  EXPECT_EQ(first.respond(md5(bytes, u"secret")), 0);
}

TEST_F(SessionTest, SuccessfulLoginNamesTheClientRow) {
  daemon_.add_user("alice", "secret");
  auto c = connect();
  // The client row is viewed as an AddressEntry so the test can read the user name recorded on it.
  auto row = std::static_pointer_cast<registry::AddressEntry>(c.client.client_row);
  c.challenge(u"alice");
  EXPECT_EQ(row->record().user_name[0], 0) << "a challenge alone names nobody";
  ASSERT_EQ(c.login(u"alice", u"secret"), 0);
  EXPECT_EQ(std::u16string(row->record().user_name), u"alice");
}

TEST_F(SessionTest, ListsDatastoresAndUsers) {
  auto c = connect();
  // Type 3 with no datastores returns a reply of type 131 with an empty payload, not a missing
  // reply.
  auto empty = c.send(3);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->header.type, 131);
  EXPECT_EQ(empty->payload.size(), 0u);

  add({.name = "one"});
  add({.name = "two"});
  daemon_.add_user("alice", "a");
  daemon_.add_user("bob", "b");
  auto datastores = c.send(3);
  ASSERT_TRUE(datastores);
  EXPECT_EQ(decode_name_list(std::span(datastores->payload.data(), datastores->payload.size())),
            (std::vector<std::u16string>{u"one", u"two"}));
  // 16 bytes is two names of three UTF-16 units plus a terminator each: 2 * (3*2 + 2).
  EXPECT_EQ(datastores->payload.size(), 8u * 2);
  // Type 49 lists users, answered with type 177, in the same name-list format as the datastore
  // list.
  auto users = c.send(49);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->header.type, 177);
  EXPECT_EQ(decode_name_list(std::span(users->payload.data(), users->payload.size())),
            (std::vector<std::u16string>{u"alice", u"bob"}));
}

// The access decision of mount: per-user levels, IP filter rules, and what is stored.
TEST_F(SessionTest, MountAccessDecisions) {
  daemon_.add_user("full", "pw");
  daemon_.add_user("reader", "pw");
  daemon_.add_group("writers");
  daemon_.add_group("readers");
  daemon_.add_member("full", "writers");
  daemon_.add_member("reader", "readers");
  const int32_t open = add({.name = "open"});
  // As the cases show, check_flags 1 makes the user's group level decide, and 3 also applies the
  // client address filter rules.
  const int32_t users = add({.name = "users", .check_flags = 1});
  const int32_t both = add({.name = "both", .check_flags = 3});
  const int32_t filtered = add({.name = "filtered", .check_flags = 3});
  (void)open;
  for (int32_t id : {users, both, filtered}) {
    // Levels are 0 for full access, 2 for read-only and 3 for no access. writers are linked at 0
    // and readers at 2 on each checked datastore.
    daemon_.link_group(id, "writers", 0);
    daemon_.link_group(id, "readers", 2);
  }
  // The filter rule for both is owned by that datastore alone, so filtered gets no rule for
  // 127.0.0.1.
  daemon_.add_datastore_filter(both, "127.0.0.1", 0);  // full access from here
  // "filtered" has no rule for 127.0.0.1: level 3 refuses everybody.

  struct Case {
    const char* user;  // nullptr: anonymous
    std::u16string datastore;
    int32_t status;
    int32_t level;  // stored access level when mounted
  } cases[] = {
      {nullptr, u"open", 0, 3},      // no checks: anyone mounts, nothing may be changed
      {"full", u"open", 0, 3},
      {"full", u"users", 0, 0},
      {"reader", u"users", 0, 2},
      {nullptr, u"users", 5, 0},     // unknown to the store: level stays 3
      {"full", u"both", 0, 0},
      {"reader", u"both", 0, 2},     // a full-access rule does not lift a read-only user
      {"full", u"filtered", 5, 0},   // no rule for the address refuses even full access
      {"full", u"Open", 3, 0},       // names match exactly
  };
  for (const auto& c : cases) {
    auto conn = connect();
    if (c.user) {
      // Every user in this test has the password pw, so any login failure here stops the case
      // before the mount.
      ASSERT_EQ(conn.login(std::u16string(c.user, c.user + strlen(c.user)), u"pw"), 0);
    }
    auto [status, handle] = conn.mount(c.datastore);
    SCOPED_TRACE(std::string(c.user ? c.user : "(anonymous)") + " on " +
                 std::string(c.datastore.begin(), c.datastore.end()));
    EXPECT_EQ(status, c.status);
    // Status 3 means the name matched no datastore, so there is no handle and no mount state to
    // check.
    if (c.status == 3) {
      EXPECT_EQ(handle, 0u);
      continue;
    }
    EXPECT_NE(handle, 0u) << "the reply names the datastore even when refused";
    if (c.status == 0) {
      // A granted mount is recorded in this connection's own mounts map under the returned handle,
      // together with its access level.
      ASSERT_TRUE(conn.client.mounts.contains(handle));
      EXPECT_EQ(conn.client.mounts[handle].access_level, c.level);
    } else {
      EXPECT_FALSE(conn.client.mounts.contains(handle)) << "a refused mount records nothing";
    }
  }
}

TEST_F(SessionTest, UnprovenOrFailedLoginMountsAsAnonymous) {
  daemon_.add_user("alice", "pw");
  daemon_.add_group("g");
  daemon_.add_member("alice", "g");
  daemon_.link_group(add({.name = "users", .check_flags = 1}), "g", 0);

  auto unproven = connect();
  // A challenge without a response proves nothing, so the mount is checked as anonymous and
  // refused with 5.
  unproven.challenge(u"alice");
  EXPECT_EQ(unproven.mount(u"users").first, 5);

  auto failed = connect();
  // A wrong password also leaves the connection anonymous.
  ASSERT_EQ(failed.login(u"alice", u"wrong"), -8);
  EXPECT_EQ(failed.mount(u"users").first, 5);

  auto proven = connect();
  ASSERT_EQ(proven.login(u"alice", u"pw"), 0);
  EXPECT_EQ(proven.mount(u"users").first, 0);
}

TEST_F(SessionTest, DedicatedMountRootsAndFolders) {
  // The third argument here becomes the quota reported on the user's mount, checked below as 5000.
  daemon_.add_user("Alice", "pw", 5000);
  const auto path = home_.path() / "dedicated";
  add({.name = "ded", .path = path.string(), .dedicated = true});

  auto anonymous = connect();
  auto [status, handle] = anonymous.mount(u"ded");
  ASSERT_EQ(status, 0);
  const std::string path8 = path.string();
  // The path is widened one char at a time, which matches only for ASCII paths such as this
  // temporary home.
  const std::u16string path16(path8.begin(), path8.end());
  // An anonymous mount of a dedicated datastore gets the datastore root itself, written with a
  // trailing backslash.
  EXPECT_EQ(anonymous.client.mounts[handle].mount_root, path16 + u"\\");

  // The second pass shows that mounting still succeeds when the user's folder already exists.
  for (int time = 0; time < 2; ++time) {  // the second time the folder exists already
    auto user = connect();
    ASSERT_EQ(user.login(u"alice", u"pw"), 0);
    auto [st, h] = user.mount(u"ded");
    ASSERT_EQ(st, 0);
    // The folder carries the store's spelling of the name, whatever the client typed.
    EXPECT_EQ(user.client.mounts[h].mount_root, path16 + u"\\Alice");
    EXPECT_EQ(user.client.mounts[h].quota, 5000);
    EXPECT_TRUE(std::filesystem::is_directory(path / "Alice"));
  }
}

TEST_F(SessionTest, DatastoreRequestsNeedThisConnectionsMount) {
  daemon_.add_user("alice", "pw");
  add({.name = "open"});
  add({.name = "closed", .check_flags = 1});
  auto mine = connect();
  auto other = connect();
  // mine holds a real mount of open. other holds only the handle of its refused mount of closed,
  // which the reply still carries.
  auto [open_status, open_handle] = mine.mount(u"open");
  ASSERT_EQ(open_status, 0);
  auto [closed_status, closed_handle] = other.mount(u"closed");
  ASSERT_EQ(closed_status, 5);

  // Type 5 and 32/33 stand for every datastore request; their reply types are checked too.
  for (auto [type, reply_type] : {std::pair{5, 133}, {32, 161}, {33, 162}}) {
    // A handle returned with a refused mount must not open the datastore to requests: status -100.
    auto refused = other.send(type, {}, closed_handle);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->header.type, reply_type);
    EXPECT_EQ(refused->header.status, -100) << "a refused mount's handle grants nothing";
    // Handles belong to a connection. The same handle that works for mine is refused for other.
    auto foreign = other.send(type, {}, open_handle);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->header.status, -100) << "another connection's mount grants nothing";
    auto own = mine.send(type, {}, open_handle);
    ASSERT_TRUE(own);
    // Only -100 is excluded, because the empty payload may make the request fail for other
    // reasons.
    EXPECT_NE(own->header.status, -100);
  }
}

TEST_F(SessionTest, OneConnectionMountsTwoDatastores) {
  add({.name = "a"});
  add({.name = "b"});
  auto c = connect();
  auto [sa, ha] = c.mount(u"a");
  auto [sb, hb] = c.mount(u"b");
  ASSERT_EQ(sa, 0);
  ASSERT_EQ(sb, 0);
  // Each mount gets its own handle, and both stay in the connection's map at once.
  EXPECT_NE(ha, hb);
  EXPECT_EQ(c.client.mounts.size(), 2u);
  auto row = std::static_pointer_cast<registry::AddressEntry>(c.client.client_row);
  // The registry also records both mounts against the client row's identity.
  EXPECT_EQ(server_.IsMountedBy(row->identity(), ha), 1);
  EXPECT_EQ(server_.IsMountedBy(row->identity(), hb), 1);
}

TEST_F(SessionTest, MalformedMountNameIsRefused) {
  add({.name = "a"});
  auto c = connect();
  // The two bytes form one UTF-16 unit 'a' with no zero unit after it, so the name is malformed:
  // status 87, and no handle.
  auto reply = c.send(4, {'a', 0});  // no terminator
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.status, 87);
  EXPECT_EQ(reply->header.datastore_handle, 0u);
}

}  // namespace
}  // namespace tarnwell::server
