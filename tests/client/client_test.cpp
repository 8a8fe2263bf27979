// The client library and tarn: text conversions, status names, and exchanges with a real
// tarnwelld.
#include "client/client.h"

#include <arpa/inet.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "client/utf16.h"
#include "store/rostery.h"
#include "tests/support/support.h"

namespace tarnwell::client {
namespace {

// Each case gives UTF-8 input and the UTF-16 it must decode to; round_trip is false for invalid
// input, because each bad sequence becomes U+FFFD and encoding that back cannot give the original
// bytes.
TEST(Utf16Test, ConvertsBothWaysAndReplacesInvalidInput) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    bool round_trip;
  };
  const Case cases[] = {
      {"", u"", true},
      {"Share", u"Share", true},
      {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9", true},
      {"\xe2\x82\xac", u"\u20ac", true},
      {"\xf0\x9f\x98\x80", u"\U0001F600", true},
      {"a\xff" "b", u"a\uFFFDb", false},             // not UTF-8
      {"\xc3", u"\uFFFD", false},                     // cut short
      {"\xc0\xaf", u"\uFFFD\uFFFD", false},           // overlong '/'
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", false},  // a surrogate encoded
  };
  // Decoding is checked for every case but encoding back only for the valid ones; the streamed
  // utf8 identifies the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    if (c.round_trip) {
      EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
    }
  }
  // A lone high surrogate with no low half after it cannot be encoded, so the encoder emits the
  // UTF-8 form of U+FFFD instead.
  EXPECT_EQ(utf16_to_utf8(std::u16string(1, u'\xD800')), "\xef\xbf\xbd");  // lone surrogate
}

// describe_status renders "<name> (<number>)" for positive and negative statuses alike, and a
// number it has no name for falls back to "error (<number>)", as 4242 shows.
TEST(StatusTextTest, NamesStatusValues) {
  EXPECT_EQ(describe_status(5), "access denied (5)");
  EXPECT_EQ(describe_status(2), "file not found (2)");
  EXPECT_EQ(describe_status(-100), "no such mounted datastore (-100)");
  EXPECT_EQ(describe_status(-8), "login failed (-8)");
  EXPECT_EQ(describe_status(1), "invalid function (1)");
  EXPECT_EQ(describe_status(4242), "error (4242)");
}

class ClientServerTest : public ::testing::Test {
 protected:
  // Order matters: the config is saved with the loopback address and the chosen port before
  // tarnwelld starts, so the daemon, run with home_'s environment, reads it; if the port never
  // accepts connections, the daemon's stderr is printed.
  void SetUp() override {
    port_ = test::free_port();
    ServerConfig config{};
    ASSERT_EQ(LoadServerConfig(&config), 0);
    config.address = htonl(INADDR_LOOPBACK);
    config.port = static_cast<uint16_t>(port_);
    ASSERT_EQ(SaveServerConfig(&config), 0);
    server_ = std::make_unique<test::Process>(test::bin_dir() / "tarnwelld",
                                              std::vector<std::string>{}, home_.env());
    ASSERT_TRUE(test::wait_for_port(port_)) << server_->err();
  }
  // The daemon must exit with status 0 on SIGTERM, so a shutdown that crashes fails the test that
  // just ran.
  void TearDown() override {
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(), 0);
  }
  // Prepends "-p <port>" so every tarn run talks to this fixture's daemon, using the same
  // temporary home.
  test::RunResult tarn(std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", std::to_string(port_)});
    return test::run(test::bin_dir() / "tarn", args, home_.env());
  }

  // Declared before server_, so the temporary home is destroyed after the daemon process that uses
  // it.
  test::TempHome home_;
  int port_ = 0;
  std::unique_ptr<test::Process> server_;
};

TEST_F(ClientServerTest, CallsMatchRepliesAndTimeOutWhenNoneComes) {
  // The 500 ms timeout bounds how long call waits for a reply; the unknown-type call below depends
  // on it.
  Client client(std::chrono::milliseconds(500));
  ASSERT_TRUE(client.connect("localhost", static_cast<uint16_t>(port_))) << client.error();
  const uint8_t payload[4] = {1, 2, 3, 4};
  auto reply = client.call(20, 0, payload);
  ASSERT_TRUE(reply) << client.error();
  // The expected type 148 is the request type 20 plus 128, just as the raw test below expects 162
  // for type 33; status -100 is the one describe_status names as no mounted datastore, since
  // handle 0 names none.
  EXPECT_EQ(reply->header.type, 148);
  EXPECT_EQ(reply->header.status, -100);

  auto listed = client.list_datastores();
  EXPECT_TRUE(listed.error.empty()) << listed.error;

  // An unknown type gets no reply: the call times out and says so, and the connection is closed.
  EXPECT_FALSE(client.call(2, 0));
  // The error text must contain "timed out", so a closed socket or another failure does not pass
  // as a timeout.
  EXPECT_NE(client.error().find("timed out"), std::string::npos) << client.error();
  EXPECT_FALSE(client.connected());
}

TEST_F(ClientServerTest, TarnNamesTheStatusAndFailsWithNonZeroExit) {
  // raw sends type 33 with handle 0 and prints the reply header; it exits 0 even though the reply
  // carries an error status.
  test::RunResult raw = tarn({"raw", "33", "0"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_NE(raw.out.find("type 162 length 0 handle 0 status -100"), std::string::npos) << raw.out;

  // Mounting a name that does not exist fails, whatever the server's reason, with the status named.
  test::RunResult mount = tarn({"mount", "NoSuchShare"});
  // A failed command exits 1, and its stderr must start with the prefix, which rfind at position 0
  // checks.
  EXPECT_EQ(mount.status, 1);
  const std::string prefix = "tarn: mount NoSuchShare: ";
  EXPECT_EQ(mount.err.rfind(prefix, 0), 0u) << mount.err;
  // "<name> (<number>)\n"
  const size_t open = mount.err.rfind(" (");
  ASSERT_NE(open, std::string::npos) << mount.err;
  // At least one character of status name must sit between the prefix and " (".
  EXPECT_GT(open, prefix.size());
  EXPECT_EQ(mount.err.substr(mount.err.size() - 2), ")\n");
  // The number lies between " (" and the trailing ")\n": for "tarn: mount NoSuchShare: file not
  // found (2)\n", open points at " (", and the length size - open - 4 drops those two bytes and
  // the final two, leaving "2".
  const std::string number = mount.err.substr(open + 2, mount.err.size() - open - 4);
  // Converting to int and back reproduces the text only for a plain decimal number; stoi throws on
  // text with no leading digits, which fails the test.
  EXPECT_EQ(number, std::to_string(std::stoi(number))) << mount.err;
}

TEST(TarnTest, UsageAndConnectionErrors) {
  const auto tarn = test::bin_dir() / "tarn";
  test::RunResult help = test::run(tarn, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tarn"), std::string::npos);
  // Exit 2 marks usage errors: no arguments at all, or a port that is not a number.
  EXPECT_EQ(test::run(tarn, {}).status, 2);
  EXPECT_EQ(test::run(tarn, {"-p", "notaport", "datastores"}).status, 2);
  // A port just found free has no listener, so connecting fails and tarn exits 1 with a "tarn:
  // connect: " message.
  test::RunResult refused = test::run(tarn, {"-p", std::to_string(test::free_port()), "datastores"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("tarn: connect: "), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace tarnwell::client
