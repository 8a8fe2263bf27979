// The dispatch table: reply types, the datastore handle check, unknown types, handlers' inputs;
// the list encoding; pooled reply buffers.
#include "server/protocol/dispatcher.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "server/protocol/name_list.h"
#include "server/registry/file_server.h"
#include "tests/support/support.h"

namespace tarnwell::server {
namespace {

// Connection types are sent with handle 0. Datastore types need the handle of a listed datastore
// before any handler runs.
constexpr int32_t kConnectionTypes[] = {1, 3, 4, 49};
constexpr int32_t kDatastoreTypes[] = {5, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 32, 33, 50, 51};

// The registry holds one datastore, added as if loaded from the store with id 7. `home` is
// declared before `server`, so the server is destroyed first.
struct Fixture {
  Fixture() {
    DatastoreRecord record{};
    record.id = 7;
    const std::u16string name = u"Share";
    std::copy(name.begin(), name.end(), record.name);
    datastore = server.AddDatastore(record, /*from_store=*/true);
  }
  // Handles are resolved with find_datastore, so a request's handle is a registry identity, not a
  // store id.
  Dispatcher dispatcher() {
    return Dispatcher(&server, [this](uint64_t handle) { return server.find_datastore(handle); });
  }
  test::TempHome home;  // the registry may touch the store: keep it in a temporary one
  registry::FileServer server;
  std::shared_ptr<registry::Datastore> datastore;
  ClientState client;
};

// The header's payload length always matches the span it sends.
std::optional<Message> send(const Dispatcher& d, ClientState& client, int32_t type, uint64_t handle,
                            std::span<const uint8_t> payload = {}) {
  Request request;
  request.header.type = type;
  request.header.datastore_handle = handle;
  request.header.payload_length = static_cast<uint32_t>(payload.size());
  request.payload = payload;
  return d.dispatch(request, client);
}

// Most reply types are the request type plus 128 (for example 5 → 133); from 32 on the offset is
// 129 (32 → 161, 49 → 177).
TEST(DispatcherTest, ReplyTypesOfTheCatalogue) {
  const std::pair<int32_t, int32_t> table[] = {
      {1, 129},  {3, 131},  {4, 132},  {5, 133},  {16, 144}, {17, 145}, {18, 146},
      {19, 147}, {20, 148}, {21, 149}, {22, 150}, {23, 151}, {24, 152}, {25, 153},
      {26, 154}, {32, 161}, {33, 162}, {49, 177}, {50, 178}, {51, 179}};
  for (auto [request, reply] : table) EXPECT_EQ(reply_type_for(request), reply) << request;
}

// No handlers are installed, so every known type answers with its reply type, kInvalidFunction and
// no payload. Datastore types get a valid handle so that the handle check passes first.
TEST(DispatcherTest, TypesWithoutHandlerAnswerInvalidFunction) {
  Fixture f;
  Dispatcher d = f.dispatcher();
  for (int32_t type : kConnectionTypes) {
    auto reply = send(d, f.client, type, 0);
    ASSERT_TRUE(reply) << type;
    EXPECT_EQ(reply->header.type, reply_type_for(type));
    EXPECT_EQ(reply->header.status, status::kInvalidFunction);
    EXPECT_TRUE(reply->payload.empty());
  }
  for (int32_t type : kDatastoreTypes) {
    auto reply = send(d, f.client, type, f.datastore->identity());
    ASSERT_TRUE(reply) << type;
    EXPECT_EQ(reply->header.type, reply_type_for(type));
    EXPECT_EQ(reply->header.status, status::kInvalidFunction);
  }
}

TEST(DispatcherTest, UnlistedHandlesAnswerNoSuchDatastore) {
  Fixture f;
  Dispatcher d = f.dispatcher();
  bool called = false;
  for (int32_t type : kDatastoreTypes) {
    ASSERT_TRUE(d.set_handler(type, [&](HandlerContext&) -> std::optional<Message> {
      called = true;
      return Message::reply(0, 0);
    }));
  }
  // Handle 0, a handle never given out, the identity of a client row, and a removed datastore.
  auto removed = f.server.AddDatastore(DatastoreRecord{}, true);
  const uint64_t removed_handle = removed->identity();
  ASSERT_EQ(f.server.RemoveDatastore(removed_handle), 0);
  // A client row's identity is live, but not in the datastore list.
  auto row = f.server.AddClient(AddressRecord{}, 1);
  for (uint64_t handle : {uint64_t{0}, uint64_t{0x123456789}, row->identity(), removed_handle}) {
    for (int32_t type : kDatastoreTypes) {
      auto reply = send(d, f.client, type, handle);
      ASSERT_TRUE(reply) << type;
      EXPECT_EQ(reply->header.type, reply_type_for(type)) << type;
      EXPECT_EQ(reply->header.status, status::kNoSuchDatastore) << type;
      EXPECT_TRUE(reply->payload.empty());
    }
  }
  // The handle check runs before dispatch, so no handler ran for any of the 64 requests.
  EXPECT_FALSE(called);
}

TEST(DispatcherTest, UnknownTypesGetNoReply) {
  Fixture f;
  Dispatcher d = f.dispatcher();
  // Type 131 is a reply type, and 2, 6, 27 and 48 fall between known request types. None of them
  // gets a reply or accepts a handler.
  for (int32_t type : {0, 2, 6, 15, 27, 31, 34, 48, 52, 128, 131, -1, INT_MIN, INT_MAX}) {
    EXPECT_FALSE(send(d, f.client, type, f.datastore->identity())) << type;
    EXPECT_FALSE(d.set_handler(type, [](HandlerContext&) { return std::optional<Message>(); }));
  }
}

TEST(DispatcherTest, HandlersGetRequestStateAndDatastore) {
  Fixture f;
  Dispatcher d = f.dispatcher();
  struct Seen {
    // Non-null and nonzero starting values prove the handler really overwrote them.
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(1);
    size_t size = 99;
    registry::Datastore* datastore = nullptr;
    ClientState* client = nullptr;
    FileServer* server = nullptr;
  } seen;
  auto record = [&seen](HandlerContext& c) -> std::optional<Message> {
    seen = {c.request.payload.data(), c.request.payload.size(), c.datastore, &c.client, c.server};
    return Message::reply(reply_type_for(c.request.header.type), 0, 3);
  };
  ASSERT_TRUE(d.set_handler(3, record));
  ASSERT_TRUE(d.set_handler(20, record));

  // A request with payload length 0 is dispatched with a null payload.
  auto reply = send(d, f.client, 3, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(seen.payload, nullptr);
  EXPECT_EQ(seen.size, 0u);
  EXPECT_EQ(seen.datastore, nullptr);
  EXPECT_EQ(seen.client, &f.client);
  EXPECT_EQ(seen.server, &f.server);

  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  reply = send(d, f.client, 20, f.datastore->identity(), bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(seen.payload, bytes);
  EXPECT_EQ(seen.size, 5u);
  EXPECT_EQ(seen.datastore, f.datastore.get());
  // The reply's 3-byte payload starts zero-filled.
  EXPECT_EQ(reply->header.type, 148);
  ASSERT_EQ(reply->payload.size(), 3u);
  EXPECT_EQ(reply->payload.data()[0], 0);
}

TEST(DispatcherTest, RequireMountRefusesHandlesThisConnectionHasNotMounted) {
  Fixture f;
  Dispatcher d = f.dispatcher();
  // With require_mount, a handle must be both listed and present in this connection's mounts.
  d.require_mount(true);
  ASSERT_TRUE(d.set_handler(22, [](HandlerContext&) { return std::optional(Message::reply(150, 0)); }));
  const uint64_t handle = f.datastore->identity();
  EXPECT_EQ(send(d, f.client, 22, handle)->header.status, status::kNoSuchDatastore);
  f.client.mounts[handle] = MountState{};
  EXPECT_EQ(send(d, f.client, 22, handle)->header.status, 0);
  // A mount noted for a datastore that has since gone grants nothing.
  f.client.mounts[0x55] = MountState{};
  EXPECT_EQ(send(d, f.client, 22, 0x55)->header.status, status::kNoSuchDatastore);
}

TEST(NameListTest, EncodesAndDecodes) {
  struct Case {
    std::vector<std::u16string> names;
    std::u16string wire;  // as UTF-16 units
  };
  // Names are joined by commas and ended by one 0 unit, in UTF-16. The last case is 9 units: "été"
  // 3, comma 1, "x" 1, comma 1, the emoji's surrogate pair 2, terminator 1. An empty list encodes
  // to zero bytes.
  const Case cases[] = {
      {{}, u""},
      {{u"a"}, std::u16string(u"a\0", 2)},
      {{u"Share", u"Backup"}, std::u16string(u"Share,Backup\0", 13)},
      {{u"\u00e9t\u00e9", u"x", u"\U0001F600"}, std::u16string(u"\u00e9t\u00e9,x,\U0001F600\0", 9)},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes(name_list_size(c.names));
    ASSERT_EQ(bytes.size(), c.wire.size() * 2);
    encode_name_list(c.names, bytes);
    for (size_t i = 0; i < c.wire.size(); ++i) {
      // Each unit is read low byte first.
      EXPECT_EQ(bytes[2 * i] | bytes[2 * i + 1] << 8, c.wire[i]) << i;
    }
    EXPECT_EQ(decode_name_list(bytes), c.names);
  }
}

TEST(PayloadBufferTest, ReusedStorageIsZeroFilledForReplies) {
  // A reply payload must never carry bytes of an earlier frame that used the same storage.
  for (int round = 0; round < 2; ++round) {
    // Two rounds fill the pooled storage with 0xAA and hand it back, so the reply below may be
    // given that same storage.
    PayloadBuffer used = PayloadBuffer::take(1000, false);
    std::memset(used.data(), 0xAA, used.size());
  }
  Message reply = Message::reply(131, 0, 1000);
  for (size_t i = 0; i < reply.payload.size(); ++i) ASSERT_EQ(reply.payload.data()[i], 0) << i;
  // A reply with no payload has a null data pointer.
  EXPECT_EQ(Message::reply(131, 0).payload.data(), nullptr);
}

}  // namespace
}  // namespace tarnwell::server
