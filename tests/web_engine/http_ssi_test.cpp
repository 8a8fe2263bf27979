// Integration tests of SSI pages: directives, tag rules, nested includes, conditions, calls of
// registered functions and commands, against a real tarnwell-httpd.
#include <gtest/gtest.h>

#include <string>

#include "tests/web_engine/engine_fixture.h"

namespace tarnwell::test {
namespace {

// Fixture for SSI pages. The engine is started with "--ssi-demo", and the expected bodies below
// assume these call targets: hello (echoes its arguments inside Hello[...]), count3 (emits
// <1><2><3>), and the yes/no conditions.
class HttpSsi : public ::testing::Test {
 protected:
  // The body of an SSI page with the given text, served as /<name>.
  Response page(const std::string& text, const std::string& name = "page.shtml") {
    // Every call writes to the same file name unless one is given, so each case in a loop replaces
    // the page from the case before it.
    write_file(engine_.root() / name, text);
    // A bare request line with no Host header is enough for the engine. The raw reply text is then
    // split into status, head and body.
    return parse_response(test::exchange(engine_.port(), "GET /" + name + " HTTP/1.1\r\n\r\n"));
  }
  Engine engine_{{}, true, {"--ssi-demo"}};
};

TEST_F(HttpSsi, DirectivesAndTagsComeOutAsThePageMeansThem) {
  // The tag is 16 + 600 + 4 = 620 characters long. That is over the 511-character limit, so the
  // page must come back unchanged.
  std::string long_tag = "<!--#call hello " + std::string(600, 'a') + " -->";
  struct Case {
    std::string page;
    std::string body;
  } cases[] = {
      {"a<!--#call hello world -->b", "aHello[world]b"},
      {"a<!--#call hello -->b", "aHello[]b"},
      {"a<!--#call hello-->b", "aHello[]b"},  // no blank before the dashes: still a call
      {"a<!--#call   hello   x y  -->b", "aHello[x y]b"},
      {"a<!--#echo var=\"DATE\" -->b", "a<!--#echo var=\"DATE\" -->b"},
      {"a<!--#call nosuch -->b", "ab"},
      {"a<!--#call count3 -->b", "a<1><2><3>b"},  // repeated until done; the page waits for it
      {"x < y <!-- note --> <<!--#call hello -->", "x < y <!-- note --> <Hello[]"},
      {long_tag, long_tag},  // a tag of 511 characters or more is text
      {"end <!--#call hello", "end <!--#call hello"},
      {"<!--#if no -->hidden<!--#else -->shown<!--#endif -->.", "shown."},
      {"<!--#if nosuch -->hidden<!--#endif -->.", "."},
      {"<!--#if yes -->A<!--#elif yes -->B<!--#else -->C<!--#endif -->", "A"},
      {"<!--#if no -->A<!--#elif yes -->B<!--#else -->C<!--#endif -->", "B"},
      {"<!--#if no -->A<!--#elif no -->B<!--#else -->C<!--#endif -->", "C"},
      {"<!--#if no --><!--#if yes -->X<!--#endif -->Y<!--#else -->Z<!--#endif -->.", "Z."},
      {"<!--#if yes --><!--#if no -->X<!--#else -->W<!--#endif -->Y<!--#else -->Z<!--#endif -->.", "WY."},
      {"<!--#if no --><!--#call hello -->x<!--#endif -->.", "."},
      {"a<!--#exec \"printf%20'%25s'%20run\" -->b", "arunb"},
  };
  // The cases share one engine and one file name, and run in order.
  for (const Case& c : cases) {
    Response r = page(c.page);
    EXPECT_EQ(r.status, 200) << c.page;
    EXPECT_EQ(r.body, c.body) << c.page;
  }
  // A call to an unknown function leaves nothing in the page ("ab" above) but writes this line to
  // the engine's stderr.
  EXPECT_NE(engine_.process().err().find("ssi: #call: unknown function [nosuch]"), std::string::npos);
}

// The .shtm extension is also processed as SSI, as the body "Hello[]" shows.
TEST_F(HttpSsi, PageHeaderAndHead) {
  write_file(engine_.root() / "p.shtm", "<!--#call hello -->");
  Response r = parse_response(test::exchange(engine_.port(), "GET /p.shtm HTTP/1.1\r\n\r\n"));
  // Taking the head up to the Date header checks that the status line is followed directly by
  // Date.
  EXPECT_EQ(r.head.substr(0, r.head.find("\r\nDate: ")), "HTTP/1.1 200 OK");
  EXPECT_NE(r.head.find("\r\nContent-Type: text/html\r\nConnection: close"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "Hello[]");
  // HEAD on an SSI page keeps the 200 status but sends no body.
  Response head = parse_response(test::exchange(engine_.port(), "HEAD /p.shtm HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// Six files are chained, but only five levels get expanded. page.shtml includes i1 through i5. The
// include of i6 inside i5 is refused and logged, yet i5's closing bracket is still written, giving
// [1[2[3[4[5]]]]].
TEST_F(HttpSsi, IncludesNestFiveLevelsDeep) {
  std::filesystem::create_directories(engine_.root() / "sub");
  // sub/page.shtml includes i1 (beside it), which includes i2 ... up to i6.
  for (int i = 1; i <= 6; ++i) {
    // i6 contains no include, and the chain never reaches it anyway.
    std::string next = i < 6 ? "<!--#include file=\"i" + std::to_string(i + 1) + ".shtml\" -->" : "";
    write_file(engine_.root() / "sub" / ("i" + std::to_string(i) + ".shtml"), "[" + std::to_string(i) + next + "]");
  }
  // file= paths are resolved beside the including page, so "i1.shtml" means sub/i1.shtml.
  write_file(engine_.root() / "sub" / "page.shtml", "<<!--#include file=\"i1.shtml\" -->>");
  Response r = parse_response(test::exchange(engine_.port(), "GET /sub/page.shtml HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r.body, "<[1[2[3[4[5]]]]]>");
  EXPECT_NE(engine_.process().err().find("ssi: #include: maximum nested level reached"), std::string::npos);
}

// The accepted forms are: virtual= resolved from the root (top.txt sits in the root, not in sub);
// file= resolved beside the page, with %20 decoded; and a bare quoted path, here an absolute one
// outside the root. Each failure drops the directive's output and logs a line.
TEST_F(HttpSsi, IncludeFormsAndFailures) {
  std::filesystem::create_directories(engine_.root() / "sub");
  write_file(engine_.root() / "top.txt", "TOP");
  write_file(engine_.root() / "sub" / "a b.txt", "SPACE");
  // This file lives in the engine's directory, which is outside the served root.
  write_file(engine_.dir() / "outside.txt", "OUT");
  std::string outside = (engine_.dir() / "outside.txt").string();
  struct Case {
    std::string page;
    std::string body;
    std::string log;
  } cases[] = {
      {"1<!--#include virtual=\"top.txt\" -->2", "1TOP2", ""},
      {"1<!--#include file=\"a%20b.txt\" -->2", "1SPACE2", ""},
      {"1<!--#include \"" + outside + "\" -->2", "1OUT2", ""},
      {"1<!--#include file=\"missing.txt\" -->2", "12", "ssi: fopen("},
      {"1<!--#include top.txt -->2", "12", "ssi: bad #include: [<!--#include top.txt --]"},
      {"1<!--#include file=\"top.txt -->2", "12", "ssi: bad #include: [<!--#include file=\"top.txt --]"},
  };
  for (const Case& c : cases) {
    write_file(engine_.root() / "sub" / "page.shtml", c.page);
    Response r = parse_response(test::exchange(engine_.port(), "GET /sub/page.shtml HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.body, c.body) << c.page;
    // An empty log string means the case only checks the body.
    if (!c.log.empty()) {
      EXPECT_NE(engine_.process().err().find(c.log), std::string::npos) << c.page;
    }
  }
}

// This test uses its own engine with "--no-ssi-exec", so #exec directives are removed without
// being run.
TEST(HttpSsiExecOff, ExecDirectiveIsSkippedAndLogged) {
  Engine engine{{}, true, {"--ssi-demo", "--no-ssi-exec"}};
  std::filesystem::path mark = engine.dir() / "ran";
  // The command text "touch%20<mark>" decodes to a touch of the mark file. The file's absence
  // afterwards proves nothing was run.
  write_file(engine.root() / "x.shtml", "a<!--#exec \"touch%20" + mark.string() + "\" -->b");
  Response r = parse_response(test::exchange(engine.port(), "GET /x.shtml HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(r.body, "ab");
  EXPECT_FALSE(std::filesystem::exists(mark));
  EXPECT_NE(engine.process().err().find("commands are turned off"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::test
