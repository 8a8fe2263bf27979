// The control interface of a running tarnwelld: what it changes is what the file protocol sees
// at once, and a broken caller does not stop it.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "client/client.h"
#include "control/control_client.h"
#include "tests/support/daemon.h"

namespace tarnwell::test {
namespace {

class ControlDaemonTest : public ::testing::Test {
 protected:
  // The control binding is made for the whole process, so the free Ctl* functions in these tests
  // reach this daemon's control socket; the file-protocol client connects to the daemon's port on
  // its own.
  void SetUp() override {
    daemon_.start();
    control::ControlBinding::bind_process(home_.control_socket());
    ASSERT_TRUE(client_.connect("127.0.0.1", static_cast<uint16_t>(daemon_.port()))) << client_.error();
  }

  // Builds an enabled record whose name and path are copied byte by byte into zeroed arrays, so
  // shorter strings stay terminated; the directory is created under the home so the datastore has
  // a real folder.
  DatastoreRecord record(const std::string& name) {
    DatastoreRecord r{};
    std::copy(name.begin(), name.end(), r.name);
    const std::string path = (home_.path() / name).string();
    std::filesystem::create_directories(path);
    std::copy(path.begin(), path.end(), r.path);
    r.enabled = 1;
    return r;
  }

  // Status of a volume-information request on the handle: -100 when it names nothing mounted.
  int32_t probe(uint64_t handle) {
    // A missing reply gives 999, which neither check below expects, so a lost connection cannot
    // pass for either outcome.
    auto reply = client_.call(5, handle);
    return reply ? reply->header.status : 999;
  }

  // home_ is declared first because daemon_ is built from it and must be destroyed before it.
  TempHome home_;
  Daemon daemon_{home_};
  client::Client client_;
};

TEST_F(ControlDaemonTest, AddedDatastoreMountsAtOnceAndDeletedOneIsGone) {
  DatastoreRecord r = record("live");
  int64_t handle = 0;
  // The record goes over as sizeof r raw bytes; the daemon writes the new datastore's handle,
  // which must not be 0.
  ASSERT_EQ(control::CtlAddDatastore(&handle, reinterpret_cast<const uint8_t*>(&r), sizeof r), 0);
  ASSERT_NE(handle, 0);

  auto names = client_.list_datastores();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value, std::vector<std::u16string>{u"live"});
  auto mounted = client_.mount(u"live");
  ASSERT_TRUE(mounted.ok()) << mounted.error << " " << mounted.status;
  // The control handle and the handle that mount returns are the same number.
  EXPECT_EQ(mounted.value, static_cast<uint64_t>(handle));
  EXPECT_NE(probe(mounted.value), -100);

  ASSERT_EQ(control::CtlDeleteDatastore(handle), 0);
  EXPECT_EQ(probe(mounted.value), -100);
  // After the delete, mount no longer knows the name and answers with status 3.
  EXPECT_EQ(client_.mount(u"live").status, 3);
  int64_t next = 1;
  // A walk from 0 yields 0 at once: no datastore is left.
  EXPECT_EQ(control::CtlNextDatastore(0, &next), 0);
  EXPECT_EQ(next, 0);
}

TEST_F(ControlDaemonTest, ClientRowsShowTheConnectionAndSurviveRemoval) {
  daemon_.add_user("alice", "pw");
  ASSERT_TRUE(client_.login(u"alice", u"pw").ok());
  int64_t row = 0;
  // A walk starting at 0 yields the first client row, here the connection that just logged in.
  ASSERT_EQ(control::CtlNextClient(0, &row), 0);
  ASSERT_NE(row, 0);
  AddressRecord record{};
  ASSERT_EQ(control::CtlGetClient(row, reinterpret_cast<uint8_t*>(&record), sizeof record), 0);
  EXPECT_EQ(record.address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(std::u16string(record.user_name), u"alice");
  EXPECT_EQ(record.client_mark, 1);

  // The row goes; the connection stays usable and never touches the removed row.
  ASSERT_EQ(control::CtlRemoveClient(row), 0);
  // Removing the same row a second time fails with -1.
  EXPECT_EQ(control::CtlRemoveClient(row), -1);
  EXPECT_TRUE(client_.list_datastores().ok());
  EXPECT_TRUE(client_.login(u"alice", u"pw").ok());
  // The connection is closed first, so stopping the daemon can report its exit status as 0.
  client_.close();
  EXPECT_EQ(daemon_.stop(), 0);
}

TEST_F(ControlDaemonTest, GarbageOnTheControlSocketDoesNotStopTheServer) {
  const std::string socket_path = home_.control_socket().string();
  for (const std::string& garbage : {std::string("\x05\x00\x0b"), std::string(64, '\xff'),
                                     std::string("\x05\x00\x00\x03\x10\x00\x00\x00\xff\xff", 10)}) {
    // Each garbage string gets its own connection: write it, shut down the writing side so the
    // server sees end of input, then read until the server closes, so the bytes are handled before
    // the next string is sent.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!write(fd, garbage.data(), garbage.size());
    shutdown(fd, SHUT_WR);
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  // After all three strings, the control interface still answers a walk and the daemon process is
  // still running.
  int64_t next = -1;
  EXPECT_EQ(control::CtlNextDatastore(0, &next), 0);
  EXPECT_EQ(next, 0);
  EXPECT_TRUE(daemon_.process()->running());
}

}  // namespace
}  // namespace tarnwell::test
