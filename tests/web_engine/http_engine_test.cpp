// Integration tests of the engine core: request parsing, error replies, keep-alive, handlers,
// options, logs, address rules and TLS, against a real tarnwell-httpd on loopback.

// libstdc++'s <regex> trips a false maybe-uninitialized warning in sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "tests/web_engine/engine_fixture.h"

namespace tarnwell::test {
namespace {

// For a three-digit status the text is 12 bytes, e.g. "Error: 404\r\n", matching Content-Length:
// 12 in the expected heads.
std::string error_body(int status) {
  char text[16];
  std::snprintf(text, sizeof(text), "Error: %03d\r\n", status);
  return text;
}

class HttpEngine : public ::testing::Test {
 protected:
  // file.txt and a/b let a follow-up request on the same connection show which request the server
  // actually answered.
  void SetUp() override {
    write_file(engine_.root() / "file.txt", "hello file\n");
    std::filesystem::create_directories(engine_.root() / "a");
    write_file(engine_.root() / "a" / "b", "decoded slash\n");
  }
  Engine engine_;
};

TEST_F(HttpEngine, MalformedRequestsGetTheirErrorReplies) {
  struct Case {
    std::string request;
    int status;
    const char* reason;
    bool closes;  // the request's extent cannot be trusted, so nothing may follow it
  } cases[] = {
      {"GET /x HTTP/1\n\n", 400, "Bad request", true},  // a 15-byte header block
      {"GET /a\tb HTTP/1.1\r\n\r\n", 400, "Bad request", true},
      {"GET / HTTP/1.1\r\nHost:\tx\r\n\r\n", 400, "Bad request", true},
      {"GET /file.txt HTTP/1.2\r\n\r\n", 505, "HTTP version not supported", true},
      {"GET /file.txt HTTP/1.1 trailing\r\n\r\n", 400, "Bad HTTP version", true},
      {"GET /file.txt HTTP/1.1x\r\n\r\n", 400, "Bad HTTP version", true},
      {"PATCH /file.txt HTTP/1.1\r\n\r\n", 501, "Method Not Implemented", true},
      {"get /file.txt HTTP/1.1\r\n\r\n", 501, "Method Not Implemented", true},
      {"POST /file.txt HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400, "Bad request", true},
      {"POST /demo/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501,
       "Transfer-Encoding Not Implemented", true},
      {"GET file.txt HTTP/1.1\r\n\r\n", 400, "Bad URI", false},
      {"GET /a%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\n\r\n", 400, "Bad URI", false},
      {"GET /file.txt%00.png HTTP/1.1\r\n\r\n", 400, "Bad URI", false},
  };
  for (const Case& c : cases) {
    // Each case has its own connection. A closing case must end it; otherwise a follow-up GET on
    // it proves the server still finds request boundaries.
    TcpClient client(engine_.port());
    ASSERT_TRUE(client.send_all(c.request));
    auto response = read_response(client);
    ASSERT_TRUE(response) << c.request;
    const Response& r = *response;
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.closes) {
      EXPECT_TRUE(client.peer_closed()) << c.request;
    } else {
      ASSERT_TRUE(client.send_all("GET /file.txt HTTP/1.1\r\n\r\n"));
      auto next = read_response(client);
      ASSERT_TRUE(next) << c.request;
      EXPECT_EQ(next->body, "hello file\n");
    }
    // The head must match exactly, so an error reply carries only Content-Type and Content-Length.
    EXPECT_EQ(r.head, "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason +
                          "\r\nContent-Type: text/plain\r\nContent-Length: 12")
        << c.request;
    EXPECT_EQ(r.body, error_body(c.status)) << c.request;
  }
}

TEST_F(HttpEngine, SixteenByteHeaderBlockIsParsed) {
  // This request is 16 bytes, one more than the 15-byte block refused in the table above.
  Response r = parse_response(exchange(engine_.port(), "GET / HTTP/1.0\n\n"));
  EXPECT_EQ(r.status, 200);  // the root's listing
}

TEST_F(HttpEngine, HeaderBlockThatFillsTheBufferIsTooBigAndCloses) {
  TcpClient client(engine_.port());
  // "GET / HTTP/1.1\r\n" and "X-Long: " take 24 bytes, so 24 + 65511 = 65535, which the assert
  // checks.
  std::string request = "GET / HTTP/1.1\r\nX-Long: " + std::string(65536 - 25, 'a');
  ASSERT_EQ(request.size(), 65536u - 1);
  request += "b";  // 65,536 bytes, no end of the block
  ASSERT_TRUE(client.send_all(request));
  // recv_all returns only when the server closes, so the reply also shows the connection was
  // closed.
  Response r = parse_response(client.recv_all());
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.head.find("400 Request is too big"), std::string::npos);
}

TEST_F(HttpEngine, EncodedSlashIsDecodedBeforeMatchingAndPlusStays) {
  // %2f is decoded to '/', so /a%2fb reaches root/a/b.
  Response r = parse_response(curl({"-i", engine_.url("/a%2fb")}).out);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "decoded slash\n");
  // The handler pattern /demo/form* sees the decoded URI; "+" in a form value stays "+".
  std::string out = curl({engine_.url("/demo%2fform?a=1+2%2B3&c=x&c=y+z")}).out;
  EXPECT_NE(out.find("uri=/demo/form\n"), std::string::npos) << out;
  EXPECT_NE(out.find("query=a=1+2%2B3&c=x&c=y+z\n"), std::string::npos) << out;
  EXPECT_NE(out.find("a=5:1+2+3\n"), std::string::npos) << out;
  EXPECT_NE(out.find("c=5:x,y+z\n"), std::string::npos) << out;
}

TEST_F(HttpEngine, PasswordInThePathIsForbiddenUnlessAHandlerMatched) {
  write_file(engine_.root() / "password", "secret");
  std::filesystem::create_directories(engine_.root() / "x");
  write_file(engine_.root() / "x" / "my-password.txt", "secret");
  for (const char* uri : {"/password", "/x/my-password.txt", "/pass%77ord", "/x/../password", "/nothere/password"}) {
    // --path-as-is keeps curl from resolving "/x/../password". The encoded 'w' and a missing
    // directory still give 403, not 404.
    Response r = parse_response(curl({"-i", "--path-as-is", engine_.url(uri)}).out);
    EXPECT_EQ(r.status, 403) << uri;
    EXPECT_NE(r.head.find("403 Forbidden"), std::string::npos) << uri;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << uri;
  }
  // The same word under a handler's path is served.
  Response r = parse_response(curl({"-i", engine_.url("/demo/form/password")}).out);
  EXPECT_EQ(r.status, 200);
}

TEST_F(HttpEngine, KeepAliveAfterFilesAndErrorsCloseAfterHandlers) {
  TcpClient client(engine_.port());
  ASSERT_TRUE(client.send_all("GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = read_response(client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "hello file\n");
  ASSERT_TRUE(client.send_all("GET /missing HTTP/1.1\r\n\r\n"));
  auto second = read_response(client);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(second->body, error_body(404));
  // HEAD sends no body, for a file or an error; the next response must start right after it.
  ASSERT_TRUE(client.send_all("HEAD /file.txt HTTP/1.1\r\n\r\nHEAD /missing HTTP/1.1\r\n\r\nGET /a/b HTTP/1.1\r\n\r\n"));
  // With head_request set, read_response does not wait for the 11 body bytes that Content-Length
  // announces.
  auto head = read_response(client, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "11");
  auto head_error = read_response(client, true);
  ASSERT_TRUE(head_error);
  EXPECT_EQ(head_error->status, 404);
  auto pipelined = read_response(client);
  ASSERT_TRUE(pipelined);
  EXPECT_EQ(pipelined->body, "decoded slash\n");
  // A handler's response has no known length: the connection closes after it.
  ASSERT_TRUE(client.send_all("GET /demo/hello HTTP/1.1\r\n\r\n"));
  // recv_all only returns once the server closes, so reaching the check shows the close.
  std::string rest = client.recv_all();
  EXPECT_EQ(parse_response(rest).body, "hello\n");
}

TEST_F(HttpEngine, OldVersionsAndConnectionCloseEndTheConnection) {
  // HTTP/1.0, Connection: Close in any case, and HTTP/0.1 all get the file and then a closed
  // connection.
  for (const char* request : {"GET /file.txt HTTP/1.0\r\n\r\n", "GET /file.txt HTTP/1.1\r\nConnection: Close\r\n\r\n",
                              "GET /file.txt HTTP/0.1\r\n\r\n"}) {
    TcpClient client(engine_.port());
    ASSERT_TRUE(client.send_all(request));
    auto r = read_response(client);
    ASSERT_TRUE(r) << request;
    EXPECT_EQ(r->status, 200) << request;
    EXPECT_TRUE(client.peer_closed()) << request;
  }
}

TEST_F(HttpEngine, UnreadBodyOfAnErrorDoesNotBecomeTheNextRequest) {
  TcpClient client(engine_.port());
  // The body is 26 bytes long. If the server read it as a request, the next answer would be "hello
  // file" instead of a/b.
  std::string body = "GET /file.txt HTTP/1.1\r\n\r\n";  // looks like a request, is a body
  ASSERT_TRUE(client.send_all("POST /missing HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n"));
  auto first = read_response(client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  ASSERT_TRUE(client.send_all(body));
  ASSERT_TRUE(client.send_all("GET /a/b HTTP/1.1\r\n\r\n"));
  auto second = read_response(client);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "decoded slash\n");  // not hello file
}

TEST_F(HttpEngine, HandlerWaitingForItsBodyGetsEveryByte) {
  std::string body;
  for (int i = 0; i < 300000; ++i) body += static_cast<char>('a' + i % 26);
  write_file(engine_.dir() / "body", body);
  RunResult r = curl({"--data-binary", "@" + (engine_.dir() / "body").string(), engine_.url("/demo/echo")});
  EXPECT_EQ(r.out.size(), body.size());
  EXPECT_TRUE(r.out == body);

  // A body that arrives in pieces, with the handler called as they come.
  TcpClient client(engine_.port());
  // Content-Length is 7, but only 3 bytes go now; the other 4 ("%20y") follow after 100 ms, and
  // they decode to the 3-byte value "x y".
  ASSERT_TRUE(client.send_all("POST /demo/form HTTP/1.1\r\nContent-Length: 7\r\nOrigin: http://o\r\n\r\nb=x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(client.send_all("%20y"));
  std::string out = client.recv_all();
  EXPECT_NE(out.find("b=3:x y\n"), std::string::npos) << out;
  EXPECT_NE(out.find("length=7\n"), std::string::npos) << out;
  EXPECT_NE(out.find("origin=http://o\n"), std::string::npos) << out;
  EXPECT_NE(out.find("addr=127.0.0.1\n"), std::string::npos) << out;
}

TEST_F(HttpEngine, LongPathIsRefusedNotCut) {
  // A cut path would name /root/aaaa..., an existing file; the whole path names nothing.
  std::string name(200, 'a');
  write_file(engine_.root() / name, "cut");
  std::string uri;
  // Thirty segments of "/" plus 200 bytes make a 6030-byte path.
  for (int i = 0; i < 30; ++i) uri += "/" + name;
  Response r = parse_response(exchange(engine_.port(), "GET " + uri + " HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.head.find("URI is too long"), std::string::npos);
}

TEST(HttpEngineOptions, PortsSetTwiceClosesTheOldListenersFirst) {
  // The loops make a, b and c distinct, since free_port may return the same port twice.
  int a = free_port(), b = free_port(), c = free_port();
  while (b == a) b = free_port();
  while (c == a || c == b) c = free_port();
  // The second ports value uses a space separator. set_port is false, so Engine neither adds a
  // port nor waits.
  Engine engine({"ports=" + std::to_string(a) + "," + std::to_string(c), "ports=" + std::to_string(a) + " " +
                                                                            std::to_string(b)},
                false);
  ASSERT_TRUE(wait_for_port(a));  // reopened: possible only once the first listener on a closed
  ASSERT_TRUE(wait_for_port(b));
  // Port c was only in the first setting, so nothing listens on it after the reopen.
  EXPECT_FALSE(TcpClient(c).connected());
  EXPECT_TRUE(engine.process().running());
}

TEST(HttpEngineOptions, ConfigurationErrorsAreFatal) {
  // busy is free but never opened; the "s" suffix asks for TLS with no ssl_cert set. holder keeps
  // its own port occupied for the "cannot open port" case.
  int busy = free_port();
  Engine holder;  // holds its port
  std::string pem = "/nonexistent/cert.pem";
  struct Case {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"bogus=1"}, "no such option: [bogus]"},
      {{"ports=" + std::to_string(busy) + "s"}, "cannot add SSL socket, please specify certificate file"},
      {{"ports=" + std::to_string(holder.port())}, "cannot open port " + std::to_string(holder.port())},
      {{"ssl_cert=" + pem}, "cannot open " + pem},
      {{"access_log=/nonexistent/dir/log"}, "cannot open log file /nonexistent/dir/log: "},
      {{"acl=x1.2.3.4"}, "flag must be + or -: [x1.2.3.4]"},
      {{"acl=+1.2.3.256"}, "bad ip address: [+1.2.3.256]"},
      {{"acl=+1.2.3.4/33"}, "bad subnet mask: 33 [+1.2.3.4/33]"},
      {{"acl=+1.2.3"}, "[+1.2.3]: subnet must be [+|-]x.x.x.x[/x]"},
      {{"acl=+1.2.3.4/8junk"}, "[+1.2.3.4/8junk]: subnet must be [+|-]x.x.x.x[/x]"},
  };
  for (const Case& c : cases) {
    RunResult r = run_engine(c.options);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(HttpEngineOptions, AddressRulesAreEnforcedAtAccept) {
  struct Case {
    std::string acl;
    bool served;
  } cases[] = {
      {"+127.0.0.0/8", true},
      {"-10.0.0.0/8,+0.0.0.0/0", true},
      {"+10.0.0.0/8", false},  // a '+' rule exists and none matches
      {"+0.0.0.0/0 -127.0.0.1", false},
  };
  for (const Case& c : cases) {
    Engine engine({"acl=" + c.acl});
    write_file(engine.root() / "f.txt", "ok");
    std::string out = exchange(engine.port(), "GET /f.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(parse_response(out).status == 200, c.served) << c.acl << ": " << out;
  }
}

TEST(HttpEngineOptions, AccessAndErrorLogLines) {
  TempDir logs;
  auto access = logs.path() / "access.log";
  auto error = logs.path() / "error.log";
  Engine engine({"access_log=" + access.string(), "error_log=" + error.string()});
  write_file(engine.root() / "f.txt", "12345");
  // -A and -e set the User-Agent and Referer that the access log records.
  curl({"-A", "agent/1", "-e", "http://ref/", engine.url("/f.txt")});
  curl({engine.url("/missing")});
  auto lines = [&] {
    std::string t = read_file(access);
    return std::count(t.begin(), t.end(), '\n');
  };
  // The log is polled, since its lines may be written after curl has already returned.
  ASSERT_TRUE(wait_until([&] { return lines() >= 2; }));
  std::string text = read_file(access);
  // The expected line is common log format with a +0000 offset, a byte count, and the quoted
  // referer and agent.
  std::regex first(R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \+0000\] "GET /f\.txt HTTP/1\.1" 200 \d+ "http://ref/" "agent/1"\n)");
  EXPECT_TRUE(std::regex_search(text, first)) << text;
  EXPECT_NE(text.find("\"GET /missing HTTP/1.1\" 404 "), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"("GET /missing HTTP/1\.1" 404 \d+ - "curl/)"))) << text;  // no Referer: a bare -
}

TEST(HttpEngineOptions, ConfigPageShowsAndChangesOptions) {
  // The value <b> tests that the page escapes option values.
  Engine engine({"cfg_uri=/cfg", "mime_types=xyz=<b>"});
  std::string page = curl({engine.url("/cfg")}).out;
  EXPECT_NE(page.find("<h1>Tarnweb engine v. "), std::string::npos) << page;
  EXPECT_NE(page.find("<td>dir_list</td><td>Directory listing</td><input type=hidden name=o value='dir_list'>"
                      "<td><input type=text name=v value='1'>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("value='xyz=&lt;b&gt;'"), std::string::npos);  // values are escaped
  // Options appear in table order: root, index_files, ports, dir_list, cfg_uri, protect...
  EXPECT_LT(page.find("<td>dir_list</td>"), page.find("<td>cfg_uri</td>"));
  EXPECT_LT(page.find("<td>cfg_uri</td>"), page.find("<td>protect</td>"));
  EXPECT_LT(page.find("<td>protect</td>"), page.find("<td>cgi_ext</td>"));

  // Posting o and v saves an option at once; dir_list=0 then turns the root's listing into a 403.
  std::string saved = curl({"-d", "o=dir_list&v=0", engine.url("/cfg")}).out;
  EXPECT_NE(saved.find("<p style='color: green'>Saved: dir_list=0</p>"), std::string::npos) << saved;
  Response r = parse_response(curl({"-i", engine.url("/")}).out);
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.head.find("Directory Listing Denied"), std::string::npos);
  // An unknown name is refused by the page instead of ending the process.
  curl({"-d", "o=bogus&v=1", engine.url("/cfg")});
  EXPECT_TRUE(engine.process().running());
}

TEST(HttpEngineOptions, TlsPortServesWithTheCertificateFromOnePemFile) {
  TempDir keys;
  auto pem = keys.path() / "server.pem";
  // openssl writes the key to server.pem and the certificate to cert.pem.
  RunResult gen = run("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "1",
                       "-keyout", pem.string(), "-out", (keys.path() / "cert.pem").string()});
  ASSERT_EQ(gen.status, 0) << gen.err;
  // server.pem is rewritten as key followed by certificate, so one file holds both.
  write_file(pem, read_file(pem) + read_file(keys.path() / "cert.pem"));
  int port = free_port();
  auto error_log = keys.path() / "error.log";
  // set_port is false because the TLS port is given here with its "s" suffix; the test waits for
  // it itself.
  Engine engine({"error_log=" + error_log.string(), "ssl_cert=" + pem.string(), "ports=" + std::to_string(port) + "s"},
                false);
  ASSERT_TRUE(wait_for_port(port));
  write_file(engine.root() / "f.txt", "over tls");
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f.txt";
  // One curl run with the URL twice reuses the connection, so both bodies arrive back to back.
  RunResult r = curl({"-k", url, url});  // two requests on one kept-alive TLS connection
  EXPECT_EQ(r.out, "over tlsover tls") << r.err;

  // Plain text on the TLS port fails the handshake: logged with the client, the engine goes on.
  exchange(port, "GET /f.txt HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return read_file(error_log).find("SSL_accept error") != std::string::npos; }));
  std::regex line(R"(\[[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\] \[error\] \[client 127\.0\.0\.1\] "-" SSL_accept error \d+\n)");
  EXPECT_TRUE(std::regex_search(read_file(error_log), line)) << read_file(error_log);
  EXPECT_NE(engine.process().err().find("SSL_accept error"), std::string::npos);
  // After a failed handshake, the engine still serves TLS clients.
  EXPECT_EQ(curl({"-k", url}).out, "over tls");
}

}  // namespace
}  // namespace tarnwell::test
