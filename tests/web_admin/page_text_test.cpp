// Unit tests of the page helpers that need no engine and no store: escaping, form decoding,
// template filling, form bodies, the same-site check, value conversions, streaming and the table.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "tests/support/support.h"
#include "web/admin/admin_config.h"
#include "web/admin/page_text.h"
#include "web/admin/pages.h"
#include "web/admin/request_checks.h"
#include "web/admin/routes.h"
#include "web/admin/values.h"

namespace tarnwell::admin {
namespace {

TEST(Escaping, HtmlAndScriptAndUrl) {
  EXPECT_EQ(html_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
  EXPECT_EQ(html_escape("Größe"), "Größe");
  // A script string value cannot end its string, its attribute or its element.
  EXPECT_EQ(script_escape("a'b\"c\\d</script>&\n"), "a\\u0027b\\u0022c\\u005cd\\u003c/script\\u003e\\u0026\\u000a");
  EXPECT_EQ(script_escape("/srv/Größe"), "/srv/Größe");
  EXPECT_EQ(url_encode("Server 2026-01-02.log&x=/"), "Server%202026-01-02.log%26x%3D%2F");
}

TEST(FormDecoding, PlusIsBlankAndPercentIsByte) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Any+Address", "Any Address"}, {"a%2Bb", "a+b"},  {"%41%42", "AB"}, {"100%", "100%"},
      {"%4", "%4"},                   {"%zz1", "%zz1"}, {"", ""},         {"%e2%82%ac", "\xe2\x82\xac"},
  };
  for (const Case& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

TEST(FormDecoding, FormDataFindsNamesWithoutCaseAndKeepsEveryValue) {
  FormData form("Name=Team+A&path=%2Fsrv%2Fa&&FullAccessGroup=a&FullAccessGroup=&FullAccessGroup=b%2Cc&flag");
  EXPECT_EQ(form.get("name"), "Team A");
  EXPECT_EQ(form.get("Path"), "/srv/a");
  EXPECT_EQ(form.get("flag"), "");
  EXPECT_EQ(form.get("missing"), std::nullopt);
  EXPECT_EQ(form.all("FullAccessGroup"), (std::vector<std::string>{"a", "b,c"}));
  // A name is a whole name, not a suffix of another one.
  EXPECT_EQ(FormData("xid=5&id=7").get("id"), "7");
}

TEST(TemplateFilling, ReplacesEveryMarkerAndCannotLoop) {
  std::string text = "<a><!--M--></a><b><!--M--></b> 100% %s %d";
  fill_template(text, "<!--M-->", "[<!--M-->]");
  EXPECT_EQ(text, "<a>[<!--M-->]</a><b>[<!--M-->]</b> 100% %s %d");
  std::string empty = "x<!--M-->y<!--M-->";
  fill_template(empty, "<!--M-->", "");
  EXPECT_EQ(empty, "xy");
}

TEST(MessagePage, FillsTheTemplateAndWritesPercentSignsUnchanged) {
  test::TempHome home;
  test::write_file(home.path() / "html" / "message.html",
                   "<title><!-- /%FILE_NAME%/ --></title>100% <b><!-- /%MESSAGE_TITLE%/ --></b> "
                   "<a href=\"<!-- /%FILE_PATH%/ -->\">%s %n</a><!-- /%MESSAGE_TITLE%/ -->");
  EXPECT_EQ(message_page("Users", "users.shtml", "The user was added successfully."),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
            "<title>Users</title>100% <b>The user was added successfully.</b> "
            "<a href=\"users.shtml\">%s %n</a>The user was added successfully.");
  std::filesystem::remove(home.path() / "html" / "message.html");
  EXPECT_EQ(message_page("Users", "users.shtml", "x"), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
}

TEST(FormBodyTest, CollectsABodyOverSeveralCallsAndStopsAtItsLength) {
  FormBody body;
  ASSERT_EQ(body.start("20"), FormBody::Start::kOk);
  EXPECT_EQ(body.add("Name=abc", 8), 8u);
  EXPECT_FALSE(body.complete());
  EXPECT_EQ(body.add("&Path=%2Fsrv", 12), 12u);
  EXPECT_TRUE(body.complete());
  EXPECT_EQ(body.add("GET / HTTP/1.1", 14), 0u);  // the next request is not part of the form
  EXPECT_EQ(body.body(), "Name=abc&Path=%2Fsrv");

  FormBody empty;
  ASSERT_EQ(empty.start("0"), FormBody::Start::kOk);
  EXPECT_TRUE(empty.complete());

  struct Case {
    const char* length;
    FormBody::Start start;
  } cases[] = {{nullptr, FormBody::Start::kNoLength}, {"", FormBody::Start::kTooLarge},
               {"-1", FormBody::Start::kTooLarge},    {"12x", FormBody::Start::kTooLarge},
               {"99999999999999999999", FormBody::Start::kTooLarge},
               {"1048577", FormBody::Start::kTooLarge}, {"1048576", FormBody::Start::kOk}};
  for (const Case& c : cases) EXPECT_EQ(FormBody().start(c.length), c.start) << (c.length ? c.length : "null");
}

TEST(SameSite, OriginOrRefererMustNameThisHost) {
  struct Case {
    const char* origin;
    const char* referer;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:6280", nullptr, "127.0.0.1:6280", true},
      {nullptr, "http://127.0.0.1:6280/tarnwell.shtml?id=1", "127.0.0.1:6280", true},
      {"HTTP://Admin.Example:6280", nullptr, "admin.example:6280", true},
      {"https://admin.example", nullptr, "admin.example", true},
      {"http://evil.example", "http://127.0.0.1:6280/", "127.0.0.1:6280", false},  // Origin decides
      {"null", nullptr, "127.0.0.1:6280", false},
      {nullptr, nullptr, "127.0.0.1:6280", false},
      {nullptr, "http://127.0.0.1:6281/", "127.0.0.1:6280", false},
      {nullptr, "http://127.0.0.1:6280@evil.example/", "127.0.0.1:6280", false},
      {nullptr, "/tarnwell.shtml", "127.0.0.1:6280", false},
      {"http://127.0.0.1:6280", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_site(c.origin, c.referer, c.host), c.allowed)
        << (c.origin ? c.origin : "-") << " " << (c.referer ? c.referer : "-");
  }
}

TEST(Values, AddressesPortsAndNumbers) {
  EXPECT_EQ(parse_ipv4("192.0.2.10"), htonl(0xc000020a));
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "1.2.3.4 ", "a.b.c.d", "1.2.3.4.5", "::1", "1.2.3.4/8"}) {
    EXPECT_EQ(parse_ipv4(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(format_ipv4(htonl(0xc000020a)), "192.0.2.10");
  EXPECT_EQ(parse_port("6260"), 6260);
  EXPECT_EQ(parse_port("65535"), 65535);
  for (const char* bad : {"0", "65536", "-1", "+80", "80a", "", " 80"}) EXPECT_EQ(parse_port(bad), std::nullopt) << bad;
  // 64-bit handles print and parse whole, with or without the quotes of the client list.
  EXPECT_EQ(parse_handle("9007199254740991"), 9007199254740991LL);
  EXPECT_EQ(parse_handle("'9007199254740991'"), 9007199254740991LL);
  EXPECT_EQ(parse_handle("-5"), -5);
  for (const char* bad : {"", "'", "''", "12 ", "1e3", "9223372036854775808"}) {
    EXPECT_EQ(parse_handle(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_int32("2147483648"), std::nullopt);
}

TEST(Values, FilterEntries) {
  AddressRecord r;
  ASSERT_EQ(parse_filter_entry("(192.0.2.1)", 2, &r), FilterEntry::kRule);
  EXPECT_EQ(r.name_state, 0);  // the server looks the name up
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.id, 0);
  EXPECT_EQ(r.address, *parse_ipv4("192.0.2.1"));
  EXPECT_EQ(host_name(r), "");

  ASSERT_EQ(parse_filter_entry("office pc(192.0.2.7)", 0, &r), FilterEntry::kRule);
  EXPECT_EQ(r.name_state, 1);
  EXPECT_EQ(host_name(r), "office pc");
  EXPECT_EQ(filter_entry_text(r), "office pc(192.0.2.7)");

  EXPECT_EQ(parse_filter_entry("192.0.2.1", 0, &r), FilterEntry::kSkipped);
  EXPECT_EQ(parse_filter_entry("x(192.0.2.1", 0, &r), FilterEntry::kSkipped);
  EXPECT_EQ(parse_filter_entry("x(999.0.2.1)", 0, &r), FilterEntry::kInvalid);
  EXPECT_EQ(parse_filter_entry(std::string(128, 'h') + "(192.0.2.1)", 0, &r), FilterEntry::kInvalid);
  EXPECT_EQ(parse_filter_entry(std::string(127, 'h') + "(192.0.2.1)", 0, &r), FilterEntry::kRule);
}

TEST(Values, RecordTexts) {
  RosteryChar16 field[8];
  ASSERT_TRUE(set_record_text(field, 8, "Größe"));
  EXPECT_EQ(record_text(field, 8), "Größe");
  EXPECT_FALSE(set_record_text(field, 8, "12345678"));  // no room for the terminator
  EXPECT_EQ(record_text(field, 8), "Größe");           // unchanged
  EXPECT_FALSE(set_record_text(field, 8, "\xff"));
  RosteryChar16 broken[4] = {u'a', 0xd800, u'b', u'c'};  // unpaired surrogate, no terminator
  EXPECT_EQ(record_text(broken, 4), "a\xef\xbf\xbd" "bc");
}

TEST(AddressOptions, AnyAddressAndAtMostSixteen) {
  uint32_t a = *parse_ipv4("192.0.2.1"), b = *parse_ipv4("198.51.100.2");
  EXPECT_EQ(address_options(0, {a, 0, b}),
            "<option selected>Any Address</option>\r\n<option>192.0.2.1</option>\r\n<option>198.51.100.2</option>\r\n");
  EXPECT_EQ(address_options(b, {a, b}),
            "<option>Any Address</option>\r\n<option>192.0.2.1</option>\r\n<option selected>198.51.100.2</option>\r\n");
  std::vector<uint32_t> many;
  for (uint32_t i = 1; i <= 20; ++i) many.push_back(htonl(0x0a000000 + i));
  std::string options = address_options(0, many);
  EXPECT_NE(options.find("10.0.0.16<"), std::string::npos);
  EXPECT_EQ(options.find("10.0.0.17<"), std::string::npos);
}

TEST(Credentials, DigestHashOfTheAdministrator) {
  ServerConfig config{};
  EXPECT_EQ(admin_credentials(config), std::nullopt);  // no administrator: nobody logs in
  std::strcpy(config.admin_name, "admin");
  std::strcpy(config.admin_password, "secret");
  auto c = admin_credentials(config);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "admin");
  EXPECT_EQ(c->realm, "localhost");
  EXPECT_EQ(c->ha1, md5_hex("admin:localhost:secret"));
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

// An SSI text function whose output is larger than the space of one call goes out whole over
// several calls instead of being cut.
std::string big_text(std::string_view param) {
  std::string out;
  for (int i = 0; i < 5000; ++i) out += std::to_string(i) + std::string(param) + ";";
  return out;
}

TEST(Streaming, LongOutputContinuesOverCalls) {
  SsiText entry{big_text};
  std::string received;
  http::CallbackArg arg;
  arg.user_data = &entry;
  const char param[] = " x ";
  arg.input.data = param;
  arg.input.length = 3;
  char buffer[1000];
  int calls = 0;
  do {
    arg.output.buffer = buffer;
    arg.output.size = sizeof buffer;
    arg.output.used = 0;
    serve_ssi_text(&arg);
    received.append(buffer, arg.output.used);
    ++calls;
  } while (!(arg.flags & http::OUTPUT_DONE) && calls < 1000);
  EXPECT_EQ(received, big_text("x"));
  EXPECT_GT(calls, 10);
  EXPECT_EQ(arg.state, nullptr);

  // A connection that ends in the middle frees what was left.
  http::CallbackArg cut;
  cut.user_data = &entry;
  cut.output.buffer = buffer;
  cut.output.size = 10;
  serve_ssi_text(&cut);
  ASSERT_NE(cut.state, nullptr);
  cut.flags = http::CONNECTION_CLOSED;
  serve_ssi_text(&cut);
  EXPECT_EQ(cut.state, nullptr);
}

TEST(Table, OrderAndEntries) {
  std::vector<std::string> names;
  for (const Registration& r : registration_table()) names.push_back(r.name);
  std::vector<std::string> expected = {
      "true", "false", "print_stuff", "/browse.html", "list_share", "/addnfs.htm", "/editnfs.htm",
      "/delnfs.html", "/editnfs.html", "/showclient.html", "/showclient.ajax", "/delclient.html",
      "list_users", "list_user_options", "/adduser.htm", "/edituser.htm", "/deluser.html",
      "/edituser.html", "list_groups", "list_group_options", "/addgroup.htm", "/editgroup.htm",
      "/delgroup.html", "/editgroup.html", "list_ipfilters", "list_ipfilter_optoins",
      "/addipfilter.htm", "/editipfilter.htm", "/delipfilter.html", "/editipfilter.html",
      "list_ip_address", "list_ip_control_address", "get_port", "get_control_port", "get_user_name",
      "/server_config.htm", "list_logs", "/dellog.html", "/clearlog.html"};
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace tarnwell::admin
