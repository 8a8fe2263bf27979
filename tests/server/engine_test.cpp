// The connection engine in-process on loopback: order of replies, client rows, lifetimes while a
// handler runs, a client that does not read its replies, replies too large, throwing handlers.
#include "server/engine/connection_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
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
  void start(unsigned workers = 4) {
    engine_.emplace(dispatcher_, &table_);
    ASSERT_EQ(engine_->start({htonl(INADDR_LOOPBACK), 0, workers}), 0);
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

// A loopback client whose receive buffer is set small before it connects, so that a server
// writing to it stalls after a few KiB.
int small_window_client(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

bool send_all(int fd, const std::string& data) {
  return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

std::string index_payload(uint32_t i) { return std::string(reinterpret_cast<const char*>(&i), 4); }

// A reply payload that tells its request and its byte positions apart: the index, then bytes
// counting on from it.
std::string expected_reply(uint32_t index, size_t size) {
  std::string payload(size, '\0');
  for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(index * 7 + i / 4096 + i);
  std::memcpy(payload.data(), &index, 4);
  return payload;
}

// Waits until the counter has not moved for half a second (at most 20 s).
bool wait_until_steady(const std::atomic<uint32_t>& counter) {
  uint32_t last = counter.load();
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint32_t now = counter.load();
    if (now == last) return true;
    last = now;
  }
  return false;
}

uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

// Bytes queued in the kernel for the loopback connection local_port -> remote_port: tx sent by
// the application and not yet taken by the peer, rx arrived and not yet read.
struct SocketQueues {
  size_t tx = 0;
  size_t rx = 0;
};
std::optional<SocketQueues> server_socket_queues(int local, int remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    unsigned slot, local_address, row_local, remote_address, row_remote, state;
    unsigned long tx, rx;
    if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x %lx:%lx", &slot, &local_address, &row_local,
                    &remote_address, &row_remote, &state, &tx, &rx) != 8) {
      continue;
    }
    if (static_cast<int>(row_local) == local && static_cast<int>(row_remote) == remote) {
      return SocketQueues{tx, rx};
    }
  }
  return std::nullopt;
}

TEST_F(EngineTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  test::TcpClient client(port_);
  ASSERT_TRUE(client.connected());
  // One burst, read by the server many requests at a time: unknown types in it, and requests
  // that go to the long-request pool and back while the rest of the burst waits in the socket.
  std::string burst;
  for (uint32_t i = 0; i < 200; ++i) {
    burst += test::make_frame(3, 0, index_payload(i));
    if (i % 10 == 0) burst += test::make_frame(2, 0, "no reply");  // unknown: skipped silently
    if (i % 7 == 0) burst += test::make_frame(17);                  // long; handle 0: no datastore
  }
  ASSERT_TRUE(client.send_all(burst));
  for (uint32_t i = 0; i < 200; ++i) {
    auto reply = test::read_reply(client);
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(reply->header.type, 131);
    ASSERT_EQ(reply->payload, index_payload(i));
    if (i % 7 == 0) {
      reply = test::read_reply(client);
      ASSERT_TRUE(reply) << i;
      ASSERT_EQ(reply->header.type, 145);
      ASSERT_EQ(reply->header.status, -100);
    }
  }
  // The burst is over and the socket empty: the next request must still wake the server.
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send_all(test::make_frame(3, 0, index_payload(i))));
    auto reply = test::read_reply(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, index_payload(i));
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

// Every handle names a stand-in datastore the handlers never touch, so that datastore requests
// reach their handlers.
Dispatcher::DatastoreLookup any_handle_is_listed() {
  static int stand_in = 0;
  return [](uint64_t) {
    return std::shared_ptr<Datastore>(std::shared_ptr<int>(), reinterpret_cast<Datastore*>(&stand_in));
  };
}

TEST_F(EngineTest, RowStaysUntilTheRunningHandlerReturns) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  dispatcher_ = Dispatcher(nullptr, any_handle_is_listed());
  ASSERT_TRUE(dispatcher_.set_handler(3, [](HandlerContext&) {
    return std::optional(Message::reply(131, 0, 2 * 1024 * 1024));
  }));
  // A folder listing runs off the connection's worker, which meanwhile sees the peer go.
  ASSERT_TRUE(dispatcher_.set_handler(17, [&](HandlerContext& c) {
    entered.set_value();
    released.wait();
    // The connection's state is still valid here although the connection is being closed.
    c.client.user_name = u"still here";
    return std::optional(Message::reply(145, 0));
  }));
  start();
  // The 2 MiB reply to the first request stalls against the small window while the second
  // request runs; the peer then resets, the stalled write fails and the close is queued while
  // the handler is still running.
  const int fd = small_window_client(port_);
  ASSERT_TRUE(send_all(fd, test::make_frame(3) + test::make_frame(17, 1)));
  entered.get_future().wait();
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  // The row may only go once the handler is done: its files are closed only when no handler of
  // the connection can open more.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(table_.rows(), 1u);
  release.set_value();
  ASSERT_TRUE(test::wait_until([&] { return table_.rows() == 0; }));
}

// Requests that may take long run off the worker, so the other connections the worker serves
// are answered meanwhile; with a single worker, every connection shares it.
TEST_F(EngineTest, LongRequestsDoNotHoldUpTheirWorker) {
  std::string read_1mib(20, '\0');
  const uint32_t mib = 1024 * 1024;
  std::memcpy(read_1mib.data() + 16, &mib, 4);
  const struct {
    const char* what;
    int32_t type;
    std::string payload;
  } cases[] = {
      {"volume info", 5, ""},
      {"folder listing", 17, ""},
      {"copy to inbox", 50, ""},
      {"1 MiB read", 20, read_1mib},
      {"100 KiB write", 21, std::string(100 * 1024, 'w')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    dispatcher_ = Dispatcher(nullptr, any_handle_is_listed());
    ASSERT_TRUE(dispatcher_.set_handler(3, [](HandlerContext&) { return std::optional(Message::reply(131, 0)); }));
    ASSERT_TRUE(dispatcher_.set_handler(c.type, [&, type = c.type](HandlerContext&) {
      entered.set_value();
      released.wait();
      return std::optional(Message::reply(reply_type_for(type), 0));
    }));
    start(1);
    test::TcpClient slow(port_), quick(port_);
    ASSERT_TRUE(slow.send_all(test::make_frame(c.type, 1, c.payload)));
    entered.get_future().wait();
    // The slow connection's next request arrives while its long one is away: the worker sees it
    // come (it answers the other connection after it) but must read it only once the long reply
    // is back, and then without waiting for more bytes.
    ASSERT_TRUE(slow.send_all(test::make_frame(3)));
    ASSERT_TRUE(quick.send_all(test::make_frame(3)));
    auto answer = test::read_reply(quick);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.type, 131);
    release.set_value();
    auto late = test::read_reply(slow);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->header.type, reply_type_for(c.type));
    auto next = test::read_reply(slow);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->header.type, 131);
    engine_->stop();
    engine_.reset();
  }
}

TEST_F(EngineTest, ClientThatDoesNotReadStopsBeingRead) {
  // 30 requests stay below the 32 contexts, so only the limit on queued reply bytes can stop the
  // reading. How much the kernel takes off the engine's hands varies (the send buffer is
  // autotuned, up to a system setting), so the bound is built from what the kernel holds at the
  // end instead of from a fixed count.
  constexpr uint32_t kRequests = 30;
  constexpr size_t kReplyPayload = 2 * 1024 * 1024;
  constexpr size_t kReplyFrame = kFrameHeaderSize + kReplyPayload;
  std::atomic<uint32_t> dispatched{0};
  ASSERT_TRUE(dispatcher_.set_handler(3, [&](HandlerContext& c) {
    ++dispatched;
    Message reply = Message::reply(131, 0, kReplyPayload);
    uint32_t index;
    std::memcpy(&index, c.request.payload.data(), 4);
    std::memcpy(reply.payload.data(), expected_reply(index, kReplyPayload).data(), kReplyPayload);
    return std::optional(std::move(reply));
  }));
  start();
  const int fd = small_window_client(port_);
  std::string burst;
  for (uint32_t i = 0; i < kRequests; ++i) burst += test::make_frame(3, 0, index_payload(i));
  ASSERT_TRUE(send_all(fd, burst));
  ASSERT_TRUE(test::wait_until([&] { return dispatched.load() > 0; }));
  ASSERT_TRUE(wait_until_steady(dispatched));

  // Every reply made so far is in the client's receive queue, in the server socket's send queue
  // (tx), or still queued in the engine (at most the limit plus the reply that crossed it).
  int client_unread = 0;
  ASSERT_EQ(ioctl(fd, FIONREAD, &client_unread), 0);
  const auto server = server_socket_queues(port_, local_port(fd));
  ASSERT_TRUE(server) << "no row for the server side in /proc/net/tcp";
  const size_t absorbed = static_cast<size_t>(client_unread) + server->tx;
  const size_t bound = (absorbed + Connection::kMaxQueuedReplyBytes + kReplyFrame) / kReplyFrame;
  if (bound >= kRequests) GTEST_SKIP() << "the kernel holds " << absorbed << " bytes: too many to show the limit";
  EXPECT_LE(dispatched.load(), bound) << "kernel holds " << absorbed;
  // The requests not taken wait unread in the server's socket.
  EXPECT_EQ(server->rx, (kRequests - dispatched.load()) * (kFrameHeaderSize + 4));

  // Once the client reads, everything is answered, in order.
  timeval timeout{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string reply(kReplyFrame, '\0');
  for (uint32_t i = 0; i < kRequests; ++i) {
    ASSERT_EQ(recv(fd, reply.data(), reply.size(), MSG_WAITALL), static_cast<ssize_t>(reply.size())) << i;
    const FrameHeader header = decode_header(std::span<const uint8_t, kFrameHeaderSize>(
        reinterpret_cast<const uint8_t*>(reply.data()), kFrameHeaderSize));
    ASSERT_EQ(header.type, 131) << i;
    ASSERT_EQ(header.payload_length, kReplyPayload) << i;
    // Replies cross partial writes: every byte must arrive once and in place.
    ASSERT_TRUE(reply.compare(kFrameHeaderSize, kReplyPayload, expected_reply(i, kReplyPayload)) == 0) << i;
  }
  EXPECT_EQ(dispatched.load(), kRequests);
  close(fd);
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
