// The connection engine in-process on loopback: order of replies, client rows, lifetimes while a
// handler runs, a client that does not read its replies, replies too large, throwing handlers.
#include "server/engine/connection_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "server/protocol/dispatcher.h"
#include "tests/server/frames.h"

namespace tarnwell::server {
namespace {

// Records rows as the registry would; checks that rows are removed once each.
class FakeClientTable : public ClientTable {
 public:
  void add_client(ClientState& client) override {
    std::lock_guard lock(mutex_);
    EXPECT_NE(client.connection_id, 0u);
    EXPECT_EQ(client.address, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(rows_.insert(client.connection_id).second);
  }
  void remove_client(ClientState& client) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(rows_.erase(client.connection_id), 1u);
  }
  size_t rows() {
    std::lock_guard lock(mutex_);
    return rows_.size();
  }

 private:
  std::mutex mutex_;
  std::set<uint64_t> rows_;
};

// Type 3 echoes its payload; the test may replace handlers before start().
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : dispatcher_(nullptr, {}) {
    EXPECT_TRUE(dispatcher_.set_handler(3, [](HandlerContext& c) {
      Message reply = Message::reply(131, 0, c.request.payload.size());
      if (!c.request.payload.empty()) {
        std::memcpy(reply.payload.data(), c.request.payload.data(), c.request.payload.size());
      }
      return std::optional(std::move(reply));
    }));
  }
  void start() {
    engine_.emplace(dispatcher_, &table_);
    ASSERT_EQ(engine_->start({htonl(INADDR_LOOPBACK), 0, 4}), 0);
    port_ = engine_->port();
  }
  void TearDown() override {
    if (engine_) engine_->stop();
  }

  Dispatcher dispatcher_;
  FakeClientTable table_;
  std::optional<ConnectionEngine> engine_;
  int port_ = 0;
};

std::string index_payload(uint32_t i) { return std::string(reinterpret_cast<const char*>(&i), 4); }

TEST_F(EngineTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  test::TcpClient client(port_);
  ASSERT_TRUE(client.connected());
  std::string burst;
  for (uint32_t i = 0; i < 200; ++i) {
    burst += test::make_frame(3, 0, index_payload(i));
    if (i % 10 == 0) burst += test::make_frame(2, 0, "no reply");  // unknown: skipped silently
  }
  ASSERT_TRUE(client.send_all(burst));
  for (uint32_t i = 0; i < 200; ++i) {
    auto reply = test::read_reply(client);
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->header.type, 131);
    ASSERT_EQ(reply->payload, index_payload(i));
  }
}

TEST_F(EngineTest, ClientRowsFollowConnections) {
  start();
  auto a = std::make_unique<test::TcpClient>(port_);
  test::TcpClient b(port_), c(port_);
  ASSERT_TRUE(test::wait_until([&] { return table_.rows() == 3; }));
  EXPECT_EQ(engine_->connection_count(), 3u);

  a->close();  // the peer closes: its row goes
  ASSERT_TRUE(test::wait_until([&] { return table_.rows() == 2; }));
  ASSERT_TRUE(test::wait_until([&] { return engine_->connection_count() == 2; }));

  // Stop with connections open, one in the middle of a frame: rows go, peers see the close.
  ASSERT_TRUE(c.send_all(test::make_frame(3, 0, "abcdef").substr(0, 10)));
  engine_->stop();
  EXPECT_EQ(table_.rows(), 0u);
  EXPECT_EQ(engine_->connection_count(), 0u);
  EXPECT_TRUE(b.peer_closed());
  EXPECT_TRUE(c.peer_closed());
}

TEST_F(EngineTest, OversizeFrameClosesWithoutReply) {
  start();
  test::TcpClient client(port_);
  ASSERT_TRUE(client.send_all(test::make_frame(3, 0, "", kMaxRequestPayload + 1)));
  EXPECT_EQ(client.recv_all(), "");
  ASSERT_TRUE(test::wait_until([&] { return table_.rows() == 0; }));
}

TEST_F(EngineTest, RowStaysUntilTheRunningHandlerReturns) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Type 16 needs a listed datastore: every handle names a stand-in the handler never touches.
  static int stand_in = 0;
  dispatcher_ = Dispatcher(nullptr, [](uint64_t) {
    return std::shared_ptr<Datastore>(std::shared_ptr<int>(), reinterpret_cast<Datastore*>(&stand_in));
  });
  ASSERT_TRUE(dispatcher_.set_handler(16, [&](HandlerContext& c) {
    entered.set_value();
    released.wait();
    c.client.user_name = u"still here";
    return std::optional(Message::reply(144, 0));
  }));
  start();
  {
    test::TcpClient client(port_);
    ASSERT_TRUE(client.send_all(test::make_frame(16, 1)));
    entered.get_future().wait();
  }  // the peer closes while its request runs
  // The close is queued at once, but the row may only go once the handler is done.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(table_.rows(), 1u);
  release.set_value();
  ASSERT_TRUE(test::wait_until([&] { return table_.rows() == 0; }));
}

TEST_F(EngineTest, ClientThatDoesNotReadStopsBeingRead) {
  std::atomic<int> dispatched{0};
  constexpr uint32_t kReplyBytes = 1024 * 1024;
  constexpr uint32_t kRequests = 64;
  ASSERT_TRUE(dispatcher_.set_handler(3, [&](HandlerContext& c) {
    ++dispatched;
    Message reply = Message::reply(131, 0, kReplyBytes);
    std::memcpy(reply.payload.data(), c.request.payload.data(), 4);
    return std::optional(std::move(reply));
  }));
  start();
  test::TcpClient client(port_, std::chrono::seconds(20));
  std::string burst;
  for (uint32_t i = 0; i < kRequests; ++i) burst += test::make_frame(3, 0, index_payload(i));
  ASSERT_TRUE(client.send_all(burst));
  // 64 MiB of replies cannot fit the socket buffers and the reply queue: the server must stop
  // taking requests until the client reads.
  ASSERT_TRUE(test::wait_until([&] { return dispatched.load() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(dispatched.load(), static_cast<int>(kRequests));
  for (uint32_t i = 0; i < kRequests; ++i) {
    auto reply = test::read_reply(client);
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->payload.size(), kReplyBytes);
    ASSERT_EQ(reply->payload.substr(0, 4), index_payload(i));
  }
  EXPECT_EQ(dispatched.load(), static_cast<int>(kRequests));
}

TEST_F(EngineTest, FailingRepliesCostOnlyTheirConnection) {
  ASSERT_TRUE(dispatcher_.set_handler(49, [](HandlerContext&) -> std::optional<Message> {
    throw std::runtime_error("handler bug");
  }));
  ASSERT_TRUE(dispatcher_.set_handler(4, [](HandlerContext&) {
    // One byte more than a frame can carry.
    return std::optional(Message::reply(132, 0, kMaxReplyPayload + 1));
  }));
  start();
  for (int32_t type : {49, 4}) {
    test::TcpClient client(port_);
    ASSERT_TRUE(client.send_all(test::make_frame(type)));
    EXPECT_EQ(client.recv_all(), "") << type;
  }
  test::TcpClient other(port_);
  ASSERT_TRUE(other.send_all(test::make_frame(3, 0, "ok")));
  auto reply = test::read_reply(other);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, "ok");
}

}  // namespace
}  // namespace tarnwell::server
