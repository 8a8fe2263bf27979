// Integration tests of static files: lookup, folders, listings, validators, ranges, MIME
// types, PUT and DELETE, and paths that try to leave the root.

// libstdc++'s <regex> trips a false maybe-uninitialized warning in sanitizer builds.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>

#include "tests/web_engine/engine_fixture.h"

namespace tarnwell::test {
namespace {

// This produces "0123456789" ten times, so any substring shows which offsets were served.
std::string hundred_bytes() {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('0' + i % 10);
  return s;
}

// Each test gets a fresh engine and file tree. The sizes 1023, 1024 and 1048576 bracket the
// listing's size formats. The "password" file and the file whose name holds HTML characters check
// that the listing hides one and escapes the other.
class HttpStaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(engine_.root() / "hundred.bin", hundred_bytes());
    std::filesystem::create_directories(engine_.root() / "dir" / "sub");
    write_file(engine_.root() / "dir" / "s1023", std::string(1023, 'x'));
    write_file(engine_.root() / "dir" / "s1024", std::string(1024, 'x'));
    write_file(engine_.root() / "dir" / "s1m", std::string(1048576, 'x'));
    write_file(engine_.root() / "dir" / "password", "secret");
    write_file(engine_.root() / "dir" / "<b>&x.txt", "odd name");
    std::filesystem::create_directories(engine_.root() / "withindex");
    write_file(engine_.root() / "withindex" / "index.htm", "index page");
  }
  // Requests go through curl with -i, so the head is kept, and with --path-as-is, so dot segments
  // reach the engine unchanged.
  Response get(const std::string& uri, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-i", "--path-as-is"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(engine_.url(uri));
    return parse_response(curl(args).out);
  }
  // Any readable file opens PUT and DELETE.
  TempDir keys_;
  // Members are initialized in declaration order: keys_ exists before this lambda writes an empty
  // auth file into it, and the path exists before engine_ is built on the line below.
  std::filesystem::path auth_file_ = [this] {
    write_file(keys_.path() / "put.auth", "");
    return keys_.path() / "put.auth";
  }();
  // This is declared last so its option can name the auth file already written.
  Engine engine_{{"auth_PUT=" + auth_file_.string()}};
};

TEST_F(HttpStaticFiles, FileResponseHasTheExactHeaderBlock) {
  Response r = get("/hundred.bin");
  ASSERT_EQ(r.status, 200);
  // regex_match must cover the whole head, so this pins the order and the complete set of headers.
  // The .bin file gets text/plain because its extension is unknown.
  std::regex head(R"(HTTP/1\.1 200 OK\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n)"
                  R"(Last-Modified: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n)"
                  R"(Etag: "[0-9a-f]+\.64"\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n)"
                  R"(Accept-Ranges: bytes)");
  EXPECT_TRUE(std::regex_match(r.head, head)) << r.head;
  EXPECT_EQ(r.body, hundred_bytes());
}

TEST_F(HttpStaticFiles, FolderWithoutSlashIsMovedAndIndexFilesAreServed) {
  // A folder requested without a slash is redirected to the same path with one.
  Response moved = get("/dir");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header("Location"), "/dir/");
  EXPECT_NE(moved.head.find("HTTP/1.1 301 Moved Permanently\r\nLocation: /dir/\r\n"), std::string::npos);
  std::filesystem::create_directories(engine_.root() / "a b%");
  // The Location header is percent-encoded again from the decoded name: space becomes %20 and %
  // becomes %25.
  EXPECT_EQ(get("/a%20b%25").header("Location"), "/a%20b%25/");  // re-encoded, not raw

  Response index = get("/withindex/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "index page");
  // The index file is served from the folder's URI, and its type comes from its own .htm name.
  EXPECT_EQ(index.header("Content-Type"), "text/html");  // from the index file's name
}

TEST_F(HttpStaticFiles, ListingShowsRowsWithSizesAndEscapedNames) {
  Response r = get("/dir/");
  ASSERT_EQ(r.status, 200);
  // A listing's head carries Connection: close and a charset, and no Content-Length.
  EXPECT_EQ(r.head, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8");
  EXPECT_EQ(r.body.rfind("<html><head><title>Index of /dir/</title><style>th {text-align: left;}</style></head>"
                         "<body><h1>Index of /dir/</h1><pre><table cellpadding=\"0\"><tr><th>Name</th>"
                         "<th>Modified</th><th>Size</th></tr><tr><td colspan=\"3\"><hr></td></tr>",
                         0),
            0u)
      << r.body;
  // The Modified column is written as dd-Mon-yyyy hh:mm after a non-breaking space.
  std::string date = R"(&nbsp;\d\d-[A-Z][a-z]{2}-\d{4} \d\d:\d\d)";
  auto row = [&](const std::string& href, const std::string& text, const std::string& size) {
    return std::regex(R"(<tr><td><a href=")" + href + R"(">)" + text + R"(</a></td><td>)" + date +
                      R"(</td><td>&nbsp;&nbsp;)" + size + R"(</td></tr>\n)");
  };
  // 1023 bytes show as a plain number, 1024 already shows as 2k, and 1048576 shows as 1.0M.
  // Folders, including "..", show an escaped <DIR>, while "." and "password" must not appear at
  // all.
  EXPECT_TRUE(std::regex_search(r.body, row("/dir/s1023", "s1023", "1023")));
  EXPECT_TRUE(std::regex_search(r.body, row("/dir/s1024", "s1024", "2k")));
  EXPECT_TRUE(std::regex_search(r.body, row("/dir/s1m", "s1m", R"(1\.0M)")));
  EXPECT_TRUE(std::regex_search(r.body, row("/dir/sub", "sub/", "&lt;DIR&gt;")));
  EXPECT_TRUE(std::regex_search(r.body, row(R"(/dir/\.\.)", R"(\.\./)", "&lt;DIR&gt;")));
  // In the href the name is percent-encoded, and in the visible text it is HTML-escaped, so the
  // raw <b> never reaches the page.
  EXPECT_TRUE(std::regex_search(r.body, row("/dir/%3Cb%3E%26x.txt", "&lt;b&gt;&amp;x.txt", "8"))) << r.body;
  EXPECT_EQ(r.body.find("password"), std::string::npos);
  EXPECT_EQ(r.body.find("href=\"/dir/.\""), std::string::npos);
  EXPECT_EQ(r.body.find("<b>"), std::string::npos);
}

// 600 rows push the page past 64 KiB. The count proves that no row is lost while the listing is
// written out in pieces.
TEST_F(HttpStaticFiles, ListingLongerThanTheBufferIsComplete) {
  std::filesystem::create_directories(engine_.root() / "many");
  for (int i = 0; i < 600; ++i) write_file(engine_.root() / "many" / ("file-" + std::to_string(i)), "x");
  Response r = get("/many/");
  size_t rows = 0;
  // Each search restarts one byte after the last match, counting every row opening once.
  for (size_t p = r.body.find("<tr><td><a"); p != std::string::npos; p = r.body.find("<tr><td><a", p + 1)) ++rows;
  EXPECT_GT(r.body.size(), 65536u);
  EXPECT_EQ(rows, 601u);  // the files and ".."
}

TEST_F(HttpStaticFiles, RangesAreServedCutOrRefused) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    size_t first;
    size_t length;
  } cases[] = {
      {"bytes=10-", 206, "bytes 10-99/100", 10, 90},
      {"bytes=10-19", 206, "bytes 10-19/100", 10, 10},
      {"bytes=0-0", 206, "bytes 0-0/100", 0, 1},
      {"bytes=90-500", 206, "bytes 90-99/100", 90, 10},  // end cut to the file
      {"bytes=100-", 416, "bytes */100", 0, 0},
      {"bytes=20-10", 416, "bytes */100", 0, 0},
      {"bytes=-5", 200, nullptr, 0, 100},  // not a form the engine serves: the whole file
      {"items=1-2", 200, nullptr, 0, 100},
  };
  for (const Case& c : cases) {
    Response r = get("/hundred.bin", {"-H", std::string("Range: ") + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt)
        << c.range;
    // Bodies of 416 replies are not checked.
    if (c.status != 416) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length)) << c.range;
      EXPECT_EQ(r.body, hundred_bytes().substr(c.first, c.length)) << c.range;
    }
  }
}

// The same TcpClient sends both conditional requests, so the 304 must leave the connection open
// and carry no Content-Length. A date in 1990 is older than the file, which gives a full 200.
TEST_F(HttpStaticFiles, IfModifiedSinceAnswers304WithoutBodyAndKeepsTheConnection) {
  Response first = get("/hundred.bin");
  auto modified = first.header("Last-Modified");
  ASSERT_TRUE(modified);
  TcpClient client(engine_.port());
  ASSERT_TRUE(client.send_all("GET /hundred.bin HTTP/1.1\r\nIf-Modified-Since: " + *modified + "\r\n\r\n"));
  auto not_modified = read_response(client);
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status, 304);
  EXPECT_FALSE(not_modified->header("Content-Length").has_value());
  ASSERT_TRUE(client.send_all("GET /hundred.bin HTTP/1.1\r\nIf-Modified-Since: 01 Jan 1990 00:00:00\r\n\r\n"));
  auto changed = read_response(client);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, hundred_bytes());
}

// Extensions are matched without regard to case, ".tar.gz" is told apart from a plain ".gz", and
// unknown or missing extensions fall back to text/plain.
TEST_F(HttpStaticFiles, MimeTypesIgnoreCaseAndFallBackToTextPlain) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.TXT", "text/plain"},     {"b.Html", "text/html"},          {"c.png", "image/png"},
      {"d.tar.gz", "application/x-tar-gz"}, {"e.gz", "application/x-gunzip"}, {"f.xyz", "text/plain"},
      {"noext", "text/plain"},     {"g.pdf", "application/pdf"},
  };
  for (const Case& c : cases) {
    write_file(engine_.root() / c.name, "x");
    EXPECT_EQ(get(std::string("/") + c.name).header("Content-Type"), c.type) << c.name;
  }
}

// mime_types adds the xyz type. aliases maps the URI prefix /docs/ to a directory outside the
// root, whose file is then served with that type.
TEST(HttpStaticFilesOptions, MimeTypesOptionAndAliasesApply) {
  TempDir other;
  write_file(other.path() / "doc.xyz", "aliased");
  Engine engine({"mime_types=xyz=application/x-test,png=image/x-mine", "aliases=/docs/=" + other.path().string() + "/"});
  Response r = parse_response(curl({"-i", engine.url("/docs/doc.xyz")}).out);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "aliased");
  EXPECT_EQ(r.header("Content-Type"), "application/x-test");
}

// Each URI tries a different way up: plain dots, encoded dots, an encoded slash, a backslash, or a
// doubled slash. Raw HTTP/1.0 requests carry them exactly as written, and each must get 404
// without the file's text.
TEST_F(HttpStaticFiles, PathsCannotLeaveTheRoot) {
  write_file(engine_.dir() / "outside.txt", "outside secret");
  for (const char* uri : {"/../outside.txt", "/%2e%2e/outside.txt", "/..%2foutside.txt", "/dir/../../outside.txt",
                          "/dir/%2e%2e%2f%2e%2e%2foutside.txt", "/..\\outside.txt", "//../outside.txt"}) {
    std::string out = exchange(engine_.port(), std::string("GET ") + uri + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(out.find("outside secret"), std::string::npos) << uri;
    EXPECT_EQ(parse_response(out).status, 404) << uri << out;
  }
}

TEST_F(HttpStaticFiles, HeadSendsTheHeaderOnly) {
  TcpClient client(engine_.port());
  // Two HEAD requests are sent together on one connection. The file reply must arrive without a
  // body, leaving the listing's reply to follow.
  ASSERT_TRUE(client.send_all("HEAD /hundred.bin HTTP/1.1\r\n\r\nHEAD /dir/ HTTP/1.1\r\n\r\n"));
  auto file = read_response(client, true);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->header("Content-Length"), "100");
  // The listing closes the connection, so recv_all returns exactly its reply.
  std::string rest = client.recv_all();  // the listing closes the connection
  EXPECT_EQ(parse_response(rest).body, "");
  EXPECT_EQ(parse_response(rest).status, 200);
}

// PUT creates the missing folders up/deep and answers 201 the first time and 200 on replacement.
// An empty body gives 411 and a Range gives 501, and neither touches the file. DELETE answers 200
// with a short text body, and a second DELETE of the now-missing file gives 500.
TEST_F(HttpStaticFiles, PutCreatesFoldersAndDeleteRemoves) {
  std::string url = engine_.url("/up/deep/new.txt");
  RunResult first = run("/usr/bin/curl", {"-s", "-i", "-X", "PUT", "--data-binary", "first", url});
  EXPECT_EQ(parse_response(first.out).status, 201) << first.out;
  EXPECT_EQ(read_file(engine_.root() / "up" / "deep" / "new.txt"), "first");
  RunResult second = run("/usr/bin/curl", {"-s", "-i", "-X", "PUT", "--data-binary", "2nd", url});
  EXPECT_EQ(parse_response(second.out).head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close");
  EXPECT_EQ(read_file(engine_.root() / "up" / "deep" / "new.txt"), "2nd");

  Response empty = parse_response(curl({"-i", "-X", "PUT", "-H", "Content-Length: 0", url}).out);
  EXPECT_EQ(empty.status, 411);
  Response ranged = parse_response(
      curl({"-i", "-X", "PUT", "-H", "Range: bytes=0-1", "--data-binary", "zz", url}).out);
  EXPECT_EQ(ranged.status, 501);
  EXPECT_NE(ranged.head.find("PUT Range Not Implemented"), std::string::npos);
  EXPECT_EQ(read_file(engine_.root() / "up" / "deep" / "new.txt"), "2nd");

  Response deleted = parse_response(curl({"-i", "-X", "DELETE", url}).out);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "Error: 200\r\n");
  EXPECT_FALSE(std::filesystem::exists(engine_.root() / "up" / "deep" / "new.txt"));
  EXPECT_EQ(parse_response(curl({"-i", "-X", "DELETE", url}).out).status, 500);
}

// Without auth_PUT, both PUT and DELETE get 401 with a Digest challenge. The challenge names the
// configured realm and a 32-hex-digit nonce, and the file is left as it was.
TEST(HttpStaticFilesOptions, PutAndDeleteNeedAReadableAuthFile) {
  Engine engine({"auth_realm=example"});
  write_file(engine.root() / "keep.txt", "keep");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-X", "PUT", "--data-binary", "x"}, std::vector<std::string>{"-X", "DELETE"}}) {
    std::vector<std::string> all = {"-i"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(engine.url("/keep.txt"));
    Response r = parse_response(curl(all).out);
    EXPECT_EQ(r.status, 401);
    std::regex challenge(R"(Digest qop="auth", realm="example", nonce="[0-9a-f]{32}")");
    EXPECT_TRUE(std::regex_match(r.header("WWW-Authenticate").value_or(""), challenge)) << r.head;
  }
  EXPECT_EQ(read_file(engine.root() / "keep.txt"), "keep");
}

}  // namespace
}  // namespace tarnwell::test
