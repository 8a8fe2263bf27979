// tarnwelld as a process: start-up from a temporary store, frames on the wire, stop.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "store/rostery.h"
#include "tests/server/frames.h"
#include "tests/support/support.h"

namespace tarnwell::test {
namespace {

// Request types that carry a datastore handle; each is answered with its type plus 128, except 32
// and 33, which are answered with 161 and 162.
constexpr int32_t kDatastoreTypes[] = {5, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 32, 33, 50, 51};

class TarnwelldTest : public ::testing::Test {
 protected:
  // The daemon takes its address and port from the stored server configuration, so loopback and a
  // free port are saved there before any test starts it; start() then waits on that same port.
  void SetUp() override {
    port_ = free_port();
    ServerConfig config{};
    ASSERT_EQ(LoadServerConfig(&config), 0);
    config.address = htonl(INADDR_LOOPBACK);
    config.port = static_cast<uint16_t>(port_);
    ASSERT_EQ(SaveServerConfig(&config), 0);
  }

  // Adds an enabled datastore rooted at the temporary home through the store's own entry point,
  // which returns 0 on success.
  void add_datastore(const std::u16string& name) {
    DatastoreRecord record{};
    record.id = -1;
    record.enabled = 1;
    std::copy(name.begin(), name.end(), record.name);
    const std::string path = home_.path().string();
    std::copy(path.begin(), path.end(), record.path);
    ASSERT_EQ(addeditnfstarget(&record), 0);
  }

  void start(std::map<std::string, std::string> env = {}) {
    // emplace leaves keys already present, so variables passed in by the test override the home's
    // values.
    for (const auto& [name, value] : home_.env()) env.emplace(name, value);
    server_ = std::make_unique<Process>(bin_dir() / "tarnwelld", std::vector<std::string>{}, env);
    ASSERT_TRUE(wait_for_port(port_)) << server_->err();
  }

  // SIGTERM and the exit status.
  std::optional<int> stop() {
    server_->signal(SIGTERM);
    return server_->wait();
  }

  // Joins every file under html/logs in the temporary home; the order follows the directory
  // iterator, which is enough for the substring searches below.
  std::string log_text() const {
    std::string text;
    for (const auto& file : std::filesystem::directory_iterator(home_.path() / "html" / "logs")) {
      text += read_file(file.path());
    }
    return text;
  }

  TempHome home_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

// The pauses make each piece likely to reach the daemon in a receive of its own rather than merged
// with the next.
void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST_F(TarnwelldTest, FramesArrivingInPiecesAreAssembled) {
  start();
  TcpClient client(port_);
  // A header in pieces of 3, 5 and the rest, then a request whose payload is split as well.
  const std::string list = make_frame(3);
  // 42 bytes: a 32-byte header and 10 payload bytes. Its pieces are 3, 5, 30 and 4 bytes, so the
  // third holds the last 24 header bytes and 6 payload bytes.
  const std::string open = make_frame(16, 0, std::string(10, 'x'));
  ASSERT_TRUE(client.send_all(list.substr(0, 3)));
  pause_briefly();
  ASSERT_TRUE(client.send_all(list.substr(3, 5)));
  pause_briefly();
  ASSERT_TRUE(client.send_all(list.substr(8) + open.substr(0, 3)));
  pause_briefly();
  ASSERT_TRUE(client.send_all(open.substr(3, 5)));
  pause_briefly();
  ASSERT_TRUE(client.send_all(open.substr(8, 30)));
  pause_briefly();
  ASSERT_TRUE(client.send_all(open.substr(38)));

  auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.type, 131);
  reply = read_reply(client);
  ASSERT_TRUE(reply);
  // Type 16 with handle 0 names no datastore, so it is answered with 144 (16 + 128) and status
  // -100.
  EXPECT_EQ(reply->header.type, 144);
  EXPECT_EQ(reply->header.status, -100);
}

TEST_F(TarnwelldTest, LargestPayloadIsServedLargerClosesWithoutReply) {
  start();
  TcpClient client(port_);
  // The payload is 0x200000 bytes and is still served. The frame below declares 0x200001 bytes but
  // sends none, so the close follows from the header alone.
  ASSERT_TRUE(client.send_all(make_frame(3, 0, std::string(0x200000, 'p'))));
  auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.type, 131);

  ASSERT_TRUE(client.send_all(make_frame(3, 0, "", 0x200001)));
  EXPECT_EQ(client.recv_all(), "");  // closed, nothing sent
}

TEST_F(TarnwelldTest, UnknownTypesAreSkippedAndTheNextRequestServed) {
  start();
  TcpClient client(port_);
  // Types 2, 52, 0 and -1 are unknown and get no reply; only the closing type 3 is answered.
  ASSERT_TRUE(client.send_all(make_frame(2) + make_frame(52, 0, "payload of an unknown type") +
                              make_frame(0) + make_frame(-1, 0, "x") + make_frame(3)));
  // Replies leave in request order: had an unknown type been answered, its reply came first.
  auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.type, 131);
}

TEST_F(TarnwelldTest, DatastoreRequestsWithUnlistedHandlesAnswerNoSuchDatastore) {
  add_datastore(u"Share");
  start();
  TcpClient client(port_);
  std::mt19937_64 random(std::random_device{}());
  // Handle 0 and handles never given out. (A datastore removed while the server runs is covered
  // in-process by the dispatcher tests; over the wire it needs the control interface.)
  for (uint64_t handle : {uint64_t{0}, random() | 1, uint64_t{1} << 52}) {
    for (int32_t type : kDatastoreTypes) {
      ASSERT_TRUE(client.send_all(make_frame(type, handle, "abcd")));
      auto reply = read_reply(client);
      ASSERT_TRUE(reply) << type;
      // Example: type 17 expects 145, 32 expects 161, 33 expects 162.
      EXPECT_EQ(reply->header.type, type == 32 ? 161 : type == 33 ? 162 : type + 128);
      EXPECT_EQ(reply->header.status, -100) << type;
      EXPECT_EQ(reply->header.payload_length, 0u);
      EXPECT_EQ(reply->header.datastore_handle, 0u);
    }
  }
}

TEST_F(TarnwelldTest, StopsWithConnectionsOpen) {
  start();
  TcpClient idle(port_);
  TcpClient mid_frame(port_);
  TcpClient busy(port_);
  // 12 bytes end inside the 32-byte header, so this connection is left in the middle of a frame
  // when the stop comes.
  ASSERT_TRUE(mid_frame.send_all(make_frame(3, 0, "abcdef").substr(0, 12)));
  ASSERT_TRUE(busy.send_all(make_frame(3)));
  // This connection has finished a full request and reply before the stop.
  ASSERT_TRUE(read_reply(busy));

  server_->signal(SIGTERM);
  pause_briefly();
  server_->signal(SIGINT);  // a second stop signal during the stop changes nothing
  EXPECT_EQ(server_->wait(), 0);
  EXPECT_TRUE(idle.peer_closed());
  EXPECT_TRUE(mid_frame.peer_closed());
  EXPECT_TRUE(busy.peer_closed());
  EXPECT_NE(log_text().find("Tarnwell Server TCP/IP service on port " + std::to_string(port_) +
                            " started."),
            std::string::npos)
      << log_text();
}

TEST_F(TarnwelldTest, StoreWithoutDatastoresServes) {
  start();
  TcpClient client(port_);
  ASSERT_TRUE(client.send_all(make_frame(3)));
  auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.type, 131);
  // The status is left open here; only a successful reply must carry an empty payload.
  if (reply->header.status == 0) {
    EXPECT_EQ(reply->header.payload_length, 0u);
  }
  EXPECT_EQ(stop(), 0);
  // A store with no datastores must leave no "Error" in any log file.
  EXPECT_EQ(log_text().find("Error"), std::string::npos) << log_text();
}

TEST_F(TarnwelldTest, UnreadableStoreIsLoggedAndTheServiceRuns) {
  // start() is not used: it waits for port_, and the daemon need not listen there when it cannot
  // read its stored configuration.
  auto env = home_.env();
  const auto not_a_file = home_.path() / "store-is-a-folder";
  std::filesystem::create_directories(not_a_file);
  // A folder at the store path makes the store unreadable; the daemon must log the failure and
  // keep running.
  env["ROSTERY_DB"] = not_a_file.string();
  server_ = std::make_unique<Process>(bin_dir() / "tarnwelld", std::vector<std::string>{}, env);
  ASSERT_TRUE(wait_until([&] { return log_text().find("loading server configuration, Error ") !=
                                      std::string::npos; }))
      << log_text() << server_->err();
  EXPECT_TRUE(server_->running());
  EXPECT_EQ(stop(), 0);
}

TEST_F(TarnwelldTest, ReportsReadyAndStoppingToTheServiceManager) {
  // The bound datagram socket stands in for the service manager, which the daemon reaches through
  // NOTIFY_SOCKET in the systemd notification format.
  const auto socket_path = home_.path() / "run" / "notify";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval timeout{10, 0};
  // The 10-second time-out makes a missing message read as an empty string instead of blocking the
  // test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto next_message = [fd] {
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };

  start({{"NOTIFY_SOCKET", socket_path.string()}});
  EXPECT_EQ(next_message(), "READY=1");
  server_->signal(SIGTERM);
  EXPECT_EQ(next_message(), "STOPPING=1");
  EXPECT_EQ(server_->wait(), 0);
  close(fd);
}

TEST(TarnwelldOptionsTest, HelpVersionAndNothingElse) {
  const auto program = bin_dir() / "tarnwelld";
  RunResult help = run(program, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tarnwelld"), std::string::npos);
  RunResult version = run(program, {"--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 checks that the output starts with "tarnwelld ".
  EXPECT_EQ(version.out.rfind("tarnwelld ", 0), 0u);
  // Any option other than --help and --version ends with exit status 2.
  EXPECT_EQ(run(program, {"--port", "1"}).status, 2);
}

}  // namespace
}  // namespace tarnwell::test
