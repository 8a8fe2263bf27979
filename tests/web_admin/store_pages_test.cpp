// The pages that work on the store and on local folders directly (users, groups, settings, logs,
// the folder browser), called in-process in a temporary home with a real store file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "store/rostery.h"
#include "tests/support/support.h"
#include "web/admin/admin_config.h"
#include "web/admin/page_text.h"
#include "web/admin/pages.h"
#include "web/admin/store_lists.h"
#include "web/admin/values.h"

namespace tarnwell::admin {
namespace {

namespace fs = std::filesystem;

// A home with the real templates and a store, and the process configuration reloaded from it.
class StorePages : public ::testing::Test {
 protected:
  // Runs before each test: copies the source-tree templates into the temporary home and makes an
  // empty html/logs folder there, so the log pages start from an existing folder. It then reloads
  // the process configuration from the home, and a failed load stops the test before its body
  // runs.
  void SetUp() override {
    fs::copy(test::source_dir() / "web" / "html", home_.path() / "html",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(home_.path() / "html" / "logs");
    ASSERT_EQ(LoadServerConfig(&process_config()), 0);
  }

  // Both helpers build a PageRequest from two FormData parts. form puts the text in the second,
  // posted part and leaves the query part empty; query does the reverse. For example, form("a=1")
  // gives an empty query and a body holding a=1.
  static PageRequest form(const std::string& body) { return PageRequest{FormData(), FormData(body)}; }
  static PageRequest query(const std::string& text) { return PageRequest{FormData(text), FormData()}; }

  // Scans the ids that store_users returns for "" and compares each stored name exactly. It
  // returns -1 when no name matches or when the call yields no value.
  static int user_id(const std::string& name) {
    for (int32_t id : store_users("").value_or(std::vector<int32_t>())) {
      if (store_user_name(id) == name) return id;
    }
    return -1;
  }
  // Does the same as user_id over the ids that store_groups returns, with -1 when no name matches.
  static int group_id(const std::string& name) {
    for (int32_t id : store_groups().value_or(std::vector<int32_t>())) {
      if (store_group_name(id) == name) return id;
    }
    return -1;
  }
  // Sorts the names so that comparisons do not depend on the order the store returns them in. The
  // .value() call throws if a listed id has no name.
  static std::vector<std::string> members(const std::string& group) {
    std::vector<std::string> names;
    for (int32_t id : store_users(group).value_or(std::vector<int32_t>())) names.push_back(store_user_name(id).value());
    std::sort(names.begin(), names.end());
    return names;
  }
  // checkuseraccess writes the stored password into a zero-filled 256-byte buffer, so the string
  // is still terminated if nothing is written. The check uses EXPECT rather than ASSERT because
  // this helper returns a value.
  static std::string stored_password(const std::string& user) {
    char password[256] = {};
    EXPECT_EQ(checkuseraccess(user.c_str(), password), 0);
    return password;
  }
  // Matches the whole message paragraph, tags included, so a message that only begins with the
  // given text does not count as a match.
  static bool says(const std::string& page, const std::string& text) {
    return page.find("<p class=\"message\">" + text + "</p>") != std::string::npos;
  }

  // As a member, the home is created before SetUp runs, so SetUp can copy templates into it.
  test::TempHome home_;
};

TEST_F(StorePages, UsersAreAddedListedChangedAndDeleted) {
  // An empty password field is still accepted for the next user.
  EXPECT_TRUE(says(page_add_user(form("UserName=alice&Password=pw1")), "The user was added successfully."));
  EXPECT_TRUE(says(page_add_user(form("UserName=Guest&Password=")), "The user was added successfully."));
  // A name that differs from an existing one only in letter case is refused.
  EXPECT_TRUE(says(page_add_user(form("UserName=ALICE&Password=x")), "The user was added failed."));
  // The encoded %3Cb%3E arrives as the raw name <b>. Later checks show it is escaped wherever it
  // is printed.
  EXPECT_TRUE(says(page_add_user(form("UserName=%3Cb%3E&Password=x")), "The user was added successfully."));
  // These ids are looked up after all the adds. The failed ALICE add leaves alice's id as the only
  // match.
  int alice = user_id("alice"), guest = user_id("Guest"), markup = user_id("<b>");

  std::string rows = ssi_list_users("");
  // A user without groups shows N/A; the guest can be removed but not edited; names are text.
  EXPECT_NE(rows.find("<tr><td>alice</td><td>N/A</td><td><a href=edituser.html?userid=" + std::to_string(alice) +
                      ">Edit</a></td><td><a href=\"javascript:void(0)\" onclick=\"javascript:return "
                      "checkconfrim('deluser.html?userid=" + std::to_string(alice) + "');\">Remove</a></td></tr>"),
            std::string::npos);
  // The Guest row has an empty edit cell but still carries a Remove link.
  EXPECT_NE(rows.find("<tr><td>Guest</td><td>N/A</td><td></td><td><a href=\"javascript:void(0)\" "
                      "onclick=\"javascript:return checkconfrim('deluser.html?userid=" + std::to_string(guest) +
                      "');\">Remove</a></td></tr>"),
            std::string::npos);
  EXPECT_NE(rows.find("<td>&lt;b&gt;</td>"), std::string::npos);
  // The raw tag appears nowhere in the list, so no name was printed unescaped.
  EXPECT_EQ(rows.find("<b>"), std::string::npos);
  // Each user option ends with CRLF, and the option value repeats the name.
  EXPECT_NE(ssi_list_user_options("").find("<option value=\"alice\">alice</option>\r\n"), std::string::npos);

  // Empty password and quota fields keep what is stored.
  ASSERT_EQ(setuserquote(alice, 4096), 0);
  // The quota was set to 4096 first, so this edit can show that empty Password and Quote fields
  // leave both stored values as they were, while the name changes.
  EXPECT_TRUE(says(page_edit_user(form("ID=" + std::to_string(alice) + "&UserName=alice2&Password=&Quote=")),
                   "The user was modified successfully."));
  // The password is read back under the new name, alice2, which shows the rename was stored.
  EXPECT_EQ(stored_password("alice2"), "pw1");
  long long quota = 0;
  ASSERT_EQ(getuserquote(alice, &quota), 0);
  EXPECT_EQ(quota, 4096);
  // Form decoding turns the + in new+pw into a space. The quota 1048576 is stored exactly as
  // posted, with no unit conversion.
  EXPECT_TRUE(says(page_edit_user(form("ID=" + std::to_string(alice) + "&UserName=alice2&Password=new+pw&Quote=1048576")),
                   "The user was modified successfully."));
  EXPECT_EQ(stored_password("alice2"), "new pw");
  ASSERT_EQ(getuserquote(alice, &quota), 0);
  EXPECT_EQ(quota, 1048576);
  // A quota that is not a number changes nothing and says so.
  EXPECT_TRUE(says(page_edit_user(form("ID=" + std::to_string(alice) + "&UserName=renamed&Password=&Quote=12MB")),
                   "The user was modified failed."));
  // The refused edit did not apply its rename either, so nothing in the request was applied.
  EXPECT_EQ(store_user_name(alice), "alice2");
  // An ID with no matching user fails with the same message.
  EXPECT_TRUE(says(page_edit_user(form("ID=999&UserName=x&Password=&Quote=")), "The user was modified failed."));

  std::string edit = page_user_form(query("userid=" + std::to_string(markup)));
  // rfind with start position 0 only looks for a match at the very start, so this checks that the
  // page begins with kHtmlHeader.
  EXPECT_EQ(edit.rfind(std::string(kHtmlHeader), 0), 0u);
  // The stored <b> name is escaped inside the value attribute, and the user's id sits in the ID
  // field of the form.
  EXPECT_NE(edit.find("value=\"&lt;b&gt;\""), std::string::npos);
  EXPECT_NE(edit.find("name=\"ID\" value=\"" + std::to_string(markup) + "\""), std::string::npos);

  // The first delete removes Guest. The repeat fails because the user is already gone.
  EXPECT_TRUE(says(page_delete_user(query("userid=" + std::to_string(guest))), "The user was deleted successfully."));
  EXPECT_TRUE(says(page_delete_user(query("userid=" + std::to_string(guest))), "The user was deleted failed."));
  // The argument is named id instead of userid, so the page finds no user id and fails.
  EXPECT_TRUE(says(page_delete_user(query("id=1")), "The user was deleted failed."));
}

TEST_F(StorePages, GroupsTakeExactlyThePostedMembers) {
  // The three users are made directly in the store with -1 as the id. The group pages only link
  // names that already exist.
  for (const char* name : {"ann", "bob", "cid"}) ASSERT_EQ(addedituser(-1, name, "pw", 0, "", 0), 0);
  // Repeating the Users field posts several values, and each one becomes a member.
  EXPECT_TRUE(says(page_add_group(form("GroupName=staff&Users=ann&Users=bob")), "The group was added successfully."));
  EXPECT_EQ(members("staff"), (std::vector<std::string>{"ann", "bob"}));
  // Members are linked only after the group was made; a name taken fails without linking.
  EXPECT_TRUE(says(page_add_group(form("GroupName=STAFF&Users=cid")), "The group was added failed."));
  // cid was not linked to staff even though the STAFF attempt carried it.
  EXPECT_EQ(members("staff"), (std::vector<std::string>{"ann", "bob"}));
  // A member that cannot be linked makes the change fail.
  EXPECT_TRUE(says(page_add_group(form("GroupName=ops&Users=nobody")), "The group was added failed."));

  int staff = group_id("staff");
  std::string rows = ssi_list_groups("");
  // The second column counts members, which is 2 here for ann and bob.
  EXPECT_NE(rows.find("<tr><td>staff</td><td>2</td><td><a href=editgroup.html?groupid=" + std::to_string(staff) +
                      ">Edit</a></td>"),
            std::string::npos);
  // Group options carry no value attribute, unlike the user options.
  EXPECT_NE(ssi_list_group_options("").find("<option>staff</option>"), std::string::npos);
  // The user list names each user's group in the second column.
  EXPECT_NE(ssi_list_users("").find("<tr><td>ann</td><td>staff</td>"), std::string::npos);

  std::string edit = page_group_form(query("groupid=" + std::to_string(staff)));
  // The edit form splits users into the members select and a separate pool of others, with cid
  // only in the pool.
  EXPECT_NE(edit.find("<option>ann</option><option>bob</option>\n</select>"), std::string::npos);
  EXPECT_NE(edit.find("<select multiple class=\"pool\" id=\"others\">\n<option>cid</option>"), std::string::npos);

  // The edit renames the group and replaces its members with exactly the posted ones, so ann and
  // bob are unlinked.
  EXPECT_TRUE(says(page_edit_group(form("GroupID=" + std::to_string(staff) + "&GroupName=crew&Users=cid")),
                   "The group was modified successfully."));
  EXPECT_EQ(members("crew"), (std::vector<std::string>{"cid"}));
  // An unknown GroupID fails.
  EXPECT_TRUE(says(page_edit_group(form("GroupID=9999&GroupName=x")), "The group was modified failed."));
  EXPECT_TRUE(says(page_delete_group(query("groupid=" + std::to_string(staff))), "The group was deleted successfully."));
  // A repeated delete fails because the group is already gone.
  EXPECT_TRUE(says(page_delete_group(query("groupid=" + std::to_string(staff))), "The group was deleted failed."));
}

TEST_F(StorePages, SettingsRefuseWhatIsNotValidAndKeepPasswordsThatDiffer) {
  // Reads a fresh ServerConfig on every call, so each check sees what was saved rather than an
  // in-memory copy.
  auto stored = [] {
    ServerConfig c{};
    EXPECT_EQ(LoadServerConfig(&c), 0);
    return c;
  };
  // ConfigType=1 posts the network settings. "Any Address" is stored as address 0.
  EXPECT_TRUE(says(page_save_settings(form("ConfigType=1&IPAddress=Any+Address&ControlIPAddress=127.0.0.1&Port=7000&ControlPort=7001")),
                   "Settings was saved successfully."));
  ServerConfig c = stored();
  EXPECT_EQ(c.address, 0u);
  // parse_ipv4 returns an optional value, which is dereferenced here to compare the stored
  // address.
  EXPECT_EQ(c.control_address, *parse_ipv4("127.0.0.1"));
  EXPECT_EQ(c.port, 7000);
  EXPECT_EQ(c.control_port, 7001);
  // The SSI values show the newly saved ports right away.
  EXPECT_EQ(ssi_get_port(""), "7000");
  EXPECT_EQ(ssi_get_control_port(""), "7001");

  // Each bad body is paired with the message it must produce. The cases are an octet above 255, an
  // address field that decodes to "any+address" next to an empty control address, and ports 0 and
  // 70000, which lie outside 1 to 65535.
  struct Bad {
    const char* body;
    const char* message;
  } bad[] = {
      {"ConfigType=1&IPAddress=300.1.1.1&ControlIPAddress=Any+Address&Port=1&ControlPort=2",
       "The address is not a valid IPv4 address."},
      {"ConfigType=1&IPAddress=any%2Baddress&ControlIPAddress=&Port=1&ControlPort=2",
       "The address is not a valid IPv4 address."},
      {"ConfigType=1&IPAddress=Any+Address&ControlIPAddress=Any+Address&Port=0&ControlPort=2",
       "The port must be a number from 1 to 65535."},
      {"ConfigType=1&IPAddress=Any+Address&ControlIPAddress=Any+Address&Port=80&ControlPort=70000",
       "The port must be a number from 1 to 65535."},
  };
  // The offending body is printed with any failure, so the failing case can be identified.
  for (const Bad& b : bad) EXPECT_TRUE(says(page_save_settings(form(b.body)), b.message)) << b.body;
  // After every refused body the stored port is still 7000, so none of the refusals wrote
  // anything.
  EXPECT_EQ(stored().port, 7000);

  // ConfigType=2 saves the admin account. The Oiaiaqhh6 field and Password2 carry the password
  // twice and must match.
  EXPECT_TRUE(says(page_save_settings(form("ConfigType=2&UserName=root&Oiaiaqhh6=s3cret&Password2=s3cret")),
                   "Settings was saved successfully."));
  EXPECT_STREQ(stored().admin_name, "root");
  EXPECT_STREQ(stored().admin_password, "s3cret");
  // The process configuration's credentials are refreshed on save, and ha1 is the MD5 hex of
  // name:localhost:password.
  EXPECT_EQ(admin_credentials(process_config())->ha1, md5_hex("root:localhost:s3cret"));
  EXPECT_TRUE(says(page_save_settings(form("ConfigType=2&UserName=other&Oiaiaqhh6=a&Password2=b")),
                   "The two passwords differ; nothing was saved."));
  // When the passwords differ, the new name is not kept either.
  EXPECT_STREQ(stored().admin_name, "root");
  EXPECT_STREQ(stored().admin_password, "s3cret");
  // Empty password fields keep the password.
  EXPECT_TRUE(says(page_save_settings(form("ConfigType=2&UserName=%3Cadm%3E&Oiaiaqhh6=&Password2=")),
                   "Settings was saved successfully."));
  // The password stays s3cret while the name changes to <adm>.
  EXPECT_STREQ(stored().admin_password, "s3cret");
  // The SSI value of the admin name is escaped.
  EXPECT_EQ(ssi_get_user_name(""), "&lt;adm&gt;");
  // Any other type saves what is stored, unchanged.
  EXPECT_TRUE(says(page_save_settings(form("ConfigType=3&Port=1")), "Settings was saved successfully."));
  // With ConfigType=3, the posted Port=1 is ignored and the stored 7000 stays.
  EXPECT_EQ(stored().port, 7000);
}

TEST_F(StorePages, LogsAreListedAndOnlyPlainNamesInTheFolderDeleted) {
  fs::path logs = home_.path() / "html" / "logs";
  test::write_file(logs / "Server-2026-12-01.log", "a");
  test::write_file(logs / "httpd-access.log", "b");
  test::write_file(logs / "notes 'x'.txt", "c");
  fs::create_directories(logs / "keep");
  // This file lies one level above the logs folder and is the target of the traversal names below.
  test::write_file(home_.path() / "html" / "outside.log", "d");

  std::string rows = ssi_list_logs("");
  // Each row holds the file link, a type column and a Remove link that calls dellog.html with the
  // name, joined with tabs and ending in CRLF. The type shown here comes from the name starting
  // with Server.
  EXPECT_NE(rows.find("<tr>\t\t\t\t\t\t\t\t<td><a href=\"/logs/Server-2026-12-01.log\">\t\t\t\t\t\t\t\tServer-2026-12-01.log"
                      "</a></td>\t\t\t\t\t\t\t\t<td>Server</td>\t\t\t\t\t\t\t\t<td><a href=\"javascript:void(0)\" "
                      "onclick=\"javascript:return checkconfrim('dellog.html?f=Server-2026-12-01.log');\">Remove</a>"
                      "</td>\t\t\t\t</tr>\r\n"),
            std::string::npos);
  // The httpd-access.log file is shown with the type Http Server.
  EXPECT_NE(rows.find("<td>Http Server</td>"), std::string::npos);
  // Single quotes in the link text are escaped as &#39;. A name with no known start gets the type
  // Unknown.
  EXPECT_NE(rows.find("notes &#39;x&#39;.txt</a></td>\t\t\t\t\t\t\t\t<td>Unknown</td>"), std::string::npos);
  // In the delete link the name is percent-encoded, with %20 for the space and %27 for each quote.
  EXPECT_NE(rows.find("dellog.html?f=notes%20%27x%27.txt"), std::string::npos);
  // The subfolder keep is not listed.
  EXPECT_EQ(rows.find("keep"), std::string::npos);

  // Each name is percent-encoded before it is sent. Parent and dot names, an empty name, a
  // subfolder, an absolute path and a name with a slash must all be refused.
  for (const char* name : {"../outside.log", "..", ".", "", "keep", "/etc/hostname", "sub/x"}) {
    EXPECT_TRUE(says(page_delete_log(query(std::string("f=") + url_encode(name))), "The log was deleted failed.")) << name;
  }
  // The file outside the logs folder survived every attempt.
  EXPECT_TRUE(fs::exists(home_.path() / "html" / "outside.log"));
  // Form decoding turns + into a space and %27 into a quote, so this name matches the file
  // exactly.
  EXPECT_TRUE(says(page_delete_log(query("f=notes+%27x%27.txt")), "The log was deleted successfully."));
  EXPECT_FALSE(fs::exists(logs / "notes 'x'.txt"));

  // Clearing removes the files in the logs folder but leaves the keep subfolder, as the next
  // checks show.
  EXPECT_TRUE(says(page_clear_logs(query("")), "All logs was cleared."));
  EXPECT_FALSE(fs::exists(logs / "Server-2026-12-01.log"));
  EXPECT_FALSE(fs::exists(logs / "httpd-access.log"));
  EXPECT_TRUE(fs::exists(logs / "keep"));
  // The list is empty after clearing even though keep still exists, because folders are never
  // listed.
  EXPECT_EQ(ssi_list_logs(""), "");
  fs::remove_all(logs);
  // Clearing a folder that does not exist still reports success.
  EXPECT_EQ(ssi_list_logs(""), "");  // a missing folder is an empty list
  EXPECT_TRUE(says(page_clear_logs(query("")), "All logs was cleared."));
}

TEST_F(StorePages, BrowserListsFoldersOnlyWithSafeLinks) {
  // The tree lives in its own temporary folder, apart from the home.
  test::TempDir tree;
  fs::create_directories(tree.path() / "alpha");
  fs::create_directories(tree.path() / "it's <b>");
  fs::create_directories(tree.path() / "alpha" / "inner");
  test::write_file(tree.path() / "file.txt", "x");

  // Unlike the other pages here, page_browse returns a whole HTTP response, starting with its
  // status line.
  std::string page = page_browse(query("path=" + url_encode(tree.path().string())));
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><head><link "
                       "href=\"assets/uniform/css/uniform.default.css\" rel=\"stylesheet\" />",
                       0),
            0u);
  // The mount points come first; "/" is always one.
  EXPECT_NE(page.find("gopath('/');\">/</a>&nbsp;|&nbsp;"), std::string::npos);
  std::string base = tree.path().string();
  // Each folder link passes the full path to gopath and ends with </br>.
  EXPECT_NE(page.find("gopath('" + base + "/alpha');\">alpha</a></br>"), std::string::npos);
  EXPECT_NE(page.find("gopath('" + base + "/it\\u0027s \\u003cb\\u003e');\">it&#39;s &lt;b&gt;</a></br>"),
            std::string::npos);
  // A .. link points at the parent of the listed folder.
  EXPECT_NE(page.find("gopath('" + tree.path().parent_path().string() + "');\">..</a></br>"), std::string::npos);
  // Files are not listed, and neither are folders two levels down such as alpha/inner.
  EXPECT_EQ(page.find("file.txt"), std::string::npos);
  EXPECT_EQ(page.find("inner"), std::string::npos);
  // The page ends with the 14 characters </body></html>.
  EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");

  // "..", "." and doubled slashes are resolved before listing.
  std::string up = page_browse(query("path=" + url_encode(base + "/alpha/..//alpha/./")));
  // The path resolves to base/alpha, so its child inner is listed under that exact path.
  EXPECT_NE(up.find("gopath('" + base + "/alpha/inner');\">inner</a>"), std::string::npos);
  // A path that cannot be listed shows only the mount points.
  std::string missing = page_browse(query("path=%2Fno%2Fsuch%2Ffolder"));
  // After the double break that follows the mount points, only the closing tags remain, so no
  // entries were listed.
  EXPECT_EQ(missing.substr(missing.find("</br></br>")), "</br></br></body></html>");
}

}  // namespace
}  // namespace tarnwell::admin
