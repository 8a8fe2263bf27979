// Unit tests of request parsing, URI clean-up, pattern matching and the form helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "web/engine/http.h"
#include "web/engine/request.h"

namespace tarnwell::http {
namespace {

// header_block_length returns the byte count up to and including the blank line. It returns 0
// while the block is incomplete and -1 when it finds a control byte. For example, "GET /
// HTTP/1.1\r\nHost: x\r\n\r\nBODY" gives 14 + 2 + 7 + 2 + 2 = 27, and the body is not counted.
TEST(HttpHeaderBlock, EndsAtEitherTerminatorAndRefusesControlCharacters) {
  struct Case {
    std::string text;
    long expected;
  } cases[] = {
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY", 27},
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0},  // incomplete
      {"GET /\t HTTP/1.1\r\n\r\n", -1},     // TAB
      {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), -1},
      {"GET /\x7f HTTP/1.1\r\n\r\n", -1},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 20},  // bytes of 128 and above are fine
  };
  for (const Case& c : cases) {
    EXPECT_EQ(header_block_length(c.text.data(), c.text.size()), c.expected) << c.text;
  }
}

// The method must be an upper-case name from the accepted set; GET, HEAD and DELETE pass, while
// lower case, GETX and OPTIONS do not. Fields may be separated by runs of spaces, but anything
// after the version makes it bad. The version must be HTTP/digits.digits. 1.2 and 2.0 parse
// correctly but are unsupported, while a major number too large to hold is a bad version.
TEST(HttpRequestLine, AcceptsExactlyMethodUriAndVersion) {
  struct Case {
    const char* line;
    LineStatus status;
    const char* uri;
  } cases[] = {
      {"GET /a HTTP/1.1", LineStatus::kOk, "/a"},
      {"HEAD   /b?x=1   HTTP/1.0", LineStatus::kOk, "/b?x=1"},
      {"DELETE /c HTTP/0.9", LineStatus::kOk, "/c"},
      {"get /a HTTP/1.1", LineStatus::kBadMethod, ""},
      {"GETX /a HTTP/1.1", LineStatus::kBadMethod, ""},
      {"OPTIONS * HTTP/1.1", LineStatus::kBadMethod, ""},
      {"GET /a HTTP/1.1 extra", LineStatus::kBadVersion, ""},
      {"GET /a HTTP/1.1 ", LineStatus::kBadVersion, ""},
      {"GET /a HTTP/1", LineStatus::kBadVersion, ""},
      {"GET /a HTTP/1.x", LineStatus::kBadVersion, ""},
      {"GET /a http/1.1", LineStatus::kBadVersion, ""},
      {"GET /a HTTP/-1.1", LineStatus::kBadVersion, ""},
      {"GET /a", LineStatus::kBadVersion, ""},
      {"GET /a HTTP/1.2", LineStatus::kVersionNotSupported, ""},
      {"GET /a HTTP/2.0", LineStatus::kVersionNotSupported, ""},
      {"GET /a HTTP/99999999999999999999999.1", LineStatus::kBadVersion, ""},
  };
  // The URI is checked only for accepted lines; rejected lines leave it unspecified.
  for (const Case& c : cases) {
    RequestLine line;
    LineStatus status = parse_request_line(c.line, line);
    EXPECT_EQ(status, c.status) << c.line;
    if (status == LineStatus::kOk) {
      EXPECT_EQ(line.uri, c.uri) << c.line;
    }
  }
}

// Header names are matched without regard to case, and each value stops before its CRLF.
// Content-Length is also turned into body_length. The Status header is read as the number 302 from
// "302 Found". Headers the table doesn't know, such as X-Other, are dropped.
TEST(HttpHeaders, TableIsMatchedWithoutCaseAndValuesEndBeforeTheLineEnd) {
  std::string block =
      "content-length: 42\r\nUSER-AGENT: curl/8\r\nReferer: http://x/?id=1\r\nRange: bytes=1-2\r\n"
      "Connection: close\r\nOrigin: http://me\r\nHost: h:1\r\nX-Other: y\r\nStatus: 302 Found\r\n\r\n";
  Headers h;
  parse_headers(block.data(), block.size(), h);
  ASSERT_TRUE(h.body_length.has_value());
  EXPECT_EQ(*h.body_length, 42u);
  EXPECT_EQ(h.content_length.view(), "42");
  EXPECT_STREQ(h.content_length.data, "42");  // a C string for callers that convert it
  EXPECT_EQ(h.user_agent.view(), "curl/8");
  EXPECT_EQ(h.referer.view(), "http://x/?id=1");
  EXPECT_EQ(h.range.view(), "bytes=1-2");
  EXPECT_EQ(h.connection.view(), "close");
  EXPECT_EQ(h.origin.view(), "http://me");
  EXPECT_EQ(h.host.view(), "h:1");
  EXPECT_EQ(h.status_code.value_or(0), 302);
  EXPECT_FALSE(h.cookie.present());
  EXPECT_FALSE(h.bad_content_length);
}

// bad_content_length is set for trailing garbage, a sign, an empty value, overflow, or two
// differing values. Repeating the same value, or surrounding it with blanks, is allowed.
TEST(HttpHeaders, ContentLengthMustBeOneNumber) {
  struct Case {
    const char* block;
    bool bad;
  } cases[] = {
      {"Content-Length: 12x\r\n\r\n", true},
      {"Content-Length: -1\r\n\r\n", true},
      {"Content-Length: \r\n\r\n", true},
      {"Content-Length: 99999999999999999999999\r\n\r\n", true},
      {"Content-Length: 5\r\nContent-Length: 6\r\n\r\n", true},
      {"Content-Length: 5\r\nContent-Length: 5\r\n\r\n", false},
      {"Content-Length:  7 \r\n\r\n", false},
  };
  for (const Case& c : cases) {
    std::string block = c.block;
    Headers h;
    parse_headers(block.data(), block.size(), h);
    EXPECT_EQ(h.bad_content_length, c.bad) << c.block;
  }
}

// Each text is read as GMT and must give 784111777. The ordering only checks that all these
// layouts, including a two-digit year, land on the same instant.
TEST(HttpDate, FourShapesAreReadAsGmt) {
  const time_t expected = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  for (const char* text : {"06/Nov/1994 08:49:37", "06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT",
                           "06-Nov-1994 08:49:37", "06 Nov 94 08:49:37"}) {
    EXPECT_EQ(parse_http_date(text).value_or(-1), expected) << text;
  }
  // A two-digit year below 70 is placed in the 2000s, so 05 gives 2005-01-01, which is 1104537600.
  // The 94 above gives 1994.
  EXPECT_EQ(parse_http_date("01 Jan 05 00:00:00").value_or(-1), 1104537600);  // below 70: 2005
  EXPECT_FALSE(parse_http_date("06 Foo 1994 08:49:37"));
  EXPECT_FALSE(parse_http_date("yesterday"));
  EXPECT_FALSE(parse_http_date("06 Nov 1994 25:00:00"));
}

// url_decode_in_place returns the new length, which the caller uses to trim the string. A plus
// sign stays a plus, and malformed escapes (%zz, %4, a lone %) are copied as they are.
TEST(HttpUriCleanup, DecodingKeepsPlusAndDotRemovalStopsClimbing) {
  struct Case {
    const char* raw;
    const char* decoded;
  } decode_cases[] = {
      {"/a%2fb", "/a/b"}, {"/a+b", "/a+b"}, {"/%41%zz%4", "/A%zz%4"}, {"/%e2%82%ac", "/\xe2\x82\xac"}, {"%", "%"},
  };
  for (const Case& c : decode_cases) {
    std::string s = c.raw;
    s.resize(url_decode_in_place(s.data(), s.size()));
    EXPECT_EQ(s, c.decoded) << c.raw;
  }
  // remove_dots drops ".." segments without climbing, so /a/../../b keeps a, and a trailing ..
  // leaves /a/b/. Doubled slashes collapse, backslashes count as separators, and a segment's
  // leading dots are stripped (/.x becomes /x, /... becomes /). Dots inside a name stay.
  Case dot_cases[] = {
      {"/../a", "/a"},       {"//a", "/a"},         {"/.x", "/x"},          {"/a/../../b", "/a/b"},
      {"/a/.\\..\\b", "/a/b"}, {"/a..b/c", "/a..b/c"}, {"/a/b/..", "/a/b/"}, {"/...", "/"},
  };
  for (const Case& c : dot_cases) {
    std::string s = c.raw;
    s.resize(remove_dots(s.data(), s.size()));
    EXPECT_EQ(s, c.decoded) << c.raw;
  }
}

// The pattern must match the whole text, and * may span slashes or nothing at all, as "/a*"
// against "/a" and "*" against "" show.
TEST(HttpPattern, StarMatchesAnyRunIncludingNone) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"/a", "/a", true},          {"/a", "/ab", false},       {"/a*", "/a", true},
      {"/a*", "/a/b/c", true},     {"*.html", "/x.html", true}, {"*.html", "/x.htm", false},
      {"/*/x", "/a/b/x", true},    {"/a*b*c", "/aXbYc", true}, {"/a*b*c", "/aXbY", false},
      {"*", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(match_pattern(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

// find_form_var returns the decoded value's length, or -1 when the name is absent. A name only
// counts at the start of the data or right after &, so "ame" matches neither "name" nor "xname".
// Case is ignored, "+" is kept, and "empty=" gives 0.
TEST(HttpFormVars, FindsNamesAtStartOrAfterAmpersandWithoutCase) {
  const std::string data = "name=a%20b&xname=no&Age=42&empty=&plus=1+2&last=end";
  struct Case {
    const char* name;
    int length;
    const char* value;
  } cases[] = {
      {"name", 3, "a b"}, {"age", 2, "42"},   {"empty", 0, ""},   {"plus", 3, "1+2"},
      {"last", 3, "end"}, {"missing", -1, ""}, {"ame", -1, ""},
  };
  for (const Case& c : cases) {
    char buffer[32] = "";
    EXPECT_EQ(find_form_var(c.name, data.data(), data.size(), buffer, sizeof(buffer)), c.length) << c.name;
    if (c.length >= 0) {
      EXPECT_STREQ(buffer, c.value) << c.name;
    }
  }
  // The value is cut to the buffer and stays terminated; data is bounded by length, not NUL.
  char small[4];
  // A buffer of 4 holds the three bytes of "a b" plus its terminator, so nothing is cut.
  EXPECT_EQ(find_form_var("name", data.data(), data.size(), small, sizeof(small)), 3);
  EXPECT_STREQ(small, "a b");
  char tiny[3];
  // "end" is cut to fit 3 bytes with a terminator. The return value is the copied length, 2, not
  // the full length.
  EXPECT_EQ(find_form_var("last", data.data(), data.size(), tiny, sizeof(tiny)), 2);
  EXPECT_STREQ(tiny, "en");
  char buffer[8];
  // Only the first 6 bytes, "name=a", are searched, so the value ends at "a" even though more data
  // follows.
  EXPECT_EQ(find_form_var("name", data.data(), 6, buffer, sizeof(buffer)), 1);
  EXPECT_STREQ(buffer, "a");
}

// join_form_var collects every value for the name, ignoring case, separated by commas. A %2C
// inside a value decodes to a comma, so "two%2C" adds "two,". Here "1" + "," + "two," + "," + "3"
// gives "1,two,,3", 8 bytes, and x=9 is skipped. The join stops at the first empty value.
TEST(HttpFormVars, JoinStopsAtAnEmptyValue) {
  static char buffer[kJoinBufferSize];
  std::string data = "c=1&x=9&C=two%2C&c=3";
  EXPECT_EQ(join_form_var("c", data.data(), data.size(), buffer), 8u);
  EXPECT_STREQ(buffer, "1,two,,3");
  data = "c=1&c=&c=3";
  EXPECT_EQ(join_form_var("c", data.data(), data.size(), buffer), 1u);
  EXPECT_STREQ(buffer, "1");
  EXPECT_EQ(join_form_var("z", data.data(), data.size(), buffer), 0u);
  EXPECT_STREQ(buffer, "");
  // A join that would overflow stops at the buffer's end, terminated.
  std::string big;
  // The join would reach 2000 × 40 values plus 1999 commas, 81999 bytes. The result must stay
  // below kJoinBufferSize, and strlen must equal the returned count, proving the buffer is still
  // terminated.
  for (int i = 0; i < 2000; ++i) big += "c=" + std::string(40, 'v') + "&";
  size_t n = join_form_var("c", big.data(), big.size(), buffer);
  EXPECT_LT(n, kJoinBufferSize);
  EXPECT_EQ(std::strlen(buffer), n);
}

// write_output formats at output.used and returns the bytes written. The first call uses 4 bytes,
// leaving 6. "12345-678" is 9 bytes, so it is cut to 6 and fills all 10 bytes with no terminator.
// Once the buffer is full, the next call returns 0.
TEST(HttpWriteOutput, CutsAtTheFreeSpaceAndReportsZeroWhenFull) {
  char out[10];
  CallbackArg arg;
  arg.output.buffer = out;
  arg.output.size = sizeof(out);
  EXPECT_EQ(write_output(&arg, "%s", "abcd"), 4u);
  EXPECT_EQ(write_output(&arg, "%d-%d", 12345, 678), 6u);  // cut: exactly the free space
  EXPECT_EQ(arg.output.used, 10u);
  EXPECT_EQ(std::string(out, 10), "abcd12345-");
  EXPECT_EQ(write_output(&arg, "x"), 0u);
}

}  // namespace
}  // namespace tarnwell::http
