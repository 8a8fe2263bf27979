// tarnweb over HTTP against a real tarnwelld: both daemons in a temporary home with a real store.
// The SSI lists are also read in-process through the same control socket, to compare them whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "client/client.h"
#include "control/control_client.h"
#include "store/rostery.h"
#include "tests/support/daemon.h"
#include "tests/support/support.h"
#include "web/admin/admin_config.h"
#include "web/admin/pages.h"
#include "web/admin/values.h"

namespace tarnwell::admin {
namespace {

namespace fs = std::filesystem;
using test::Process;

// Runs the tarnwelld daemon and the tarnweb process in one temporary home, and talks to tarnweb
// over TCP with digest logins.
class Tarnweb : public ::testing::Test {
 protected:
  // The order matters. The configuration, with tarnweb's port in control_port and the admin
  // account admin/secret, is saved before either daemon starts so that both read it. tarnweb is
  // started only once the daemon's control socket exists. Finally this process binds its own
  // control calls to the same socket, so the in-process SSI lists and Ctl calls see the daemon's
  // data.
  void SetUp() override {
    fs::copy(test::bin_dir() / "html", home_.path() / "html",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    daemon_ = std::make_unique<test::Daemon>(home_);
    web_port_ = test::free_port();
    ServerConfig config{};
    ASSERT_EQ(LoadServerConfig(&config), 0);
    // tarnweb is later awaited on this same port, so the control_port setting is where it listens.
    config.control_port = static_cast<uint16_t>(web_port_);
    std::strcpy(config.admin_name, "admin");
    std::strcpy(config.admin_password, "secret");
    ASSERT_EQ(SaveServerConfig(&config), 0);
    daemon_->start();
    // Waits until the control socket file exists; if it never appears, setup stops with "no
    // control socket".
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(home_.control_socket()); })) << "no control socket";
    web_ = std::make_unique<Process>(test::bin_dir() / "tarnweb", std::vector<std::string>{}, env());
    // If the port never opens, tarnweb's error output is printed with the failure.
    ASSERT_TRUE(test::wait_for_port(web_port_)) << web_->err();
    control::ControlBinding::bind_process(home_.control_socket());
  }

  // Stops tarnweb with SIGTERM and expects exit status 0, then stops the daemon. The null checks
  // cover a SetUp that failed early and a test that already reset daemon_ itself.
  void TearDown() override {
    if (web_ && web_->running()) {
      web_->signal(SIGTERM);
      EXPECT_EQ(web_->wait(), 0) << web_->err();
    }
    if (daemon_) daemon_->stop();
  }

  // Sets NOTIFY_SOCKET to an empty value for tarnweb. The service test further down points it at a
  // real socket instead.
  std::map<std::string, std::string> env() const {
    auto e = home_.env();
    e["NOTIFY_SOCKET"] = "";
    return e;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(web_port_); }
  // The Origin and Referer headers name tarnweb's own host and port, which is what passes the
  // same-site check on changes.
  std::string origin() const { return "Origin: http://" + host() + "\r\n"; }
  std::string referer() const { return "Referer: http://" + host() + "/tarnwell.shtml\r\n"; }

  // Opens a new connection for each request, sends it whole and reads until the server closes.
  // Every request built here asks for Connection: close.
  std::string exchange(const std::string& request) {
    test::TcpClient c(web_port_);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.send_all(request));
    return c.recv_all();
  }

  // An Authorization header of the digest login for method and uri: a nonce from a 401
  // challenge of this tarnweb, and a count that grows with every use.
  std::string authorization(const std::string& method, const std::string& uri) {
    // The nonce is fetched once, from the 401 challenge to a request without credentials, and kept
    // in nonce_ for every later request.
    if (nonce_.empty()) {
      std::string challenge = exchange("GET /tarnwell.shtml HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
      size_t at = challenge.find("nonce=\"");
      EXPECT_NE(at, std::string::npos) << challenge;
      if (at == std::string::npos) return "";
      // Takes the text after nonce=" (7 characters) up to the next quote.
      nonce_ = challenge.substr(at + 7, challenge.find('"', at + 7) - at - 7);
    }
    char nc[9];
    // The count is pre-incremented, so the first request sends 00000001. The buffer has room for
    // eight hex digits and the terminator.
    std::snprintf(nc, sizeof nc, "%08x", ++nc_);
    std::string ha1 = md5_hex("admin:localhost:secret");
    // Computes the digest response: MD5 of HA1, nonce, count, the fixed cnonce, the qop auth and
    // MD5 of method:uri, all joined with colons. HA1 uses the realm localhost and the admin/secret
    // account saved in SetUp.
    std::string response = md5_hex(ha1 + ":" + nonce_ + ":" + nc + ":0a4f113b:auth:" + md5_hex(method + ":" + uri));
    return "Authorization: Digest username=\"admin\", realm=\"localhost\", nonce=\"" + nonce_ + "\", uri=\"" + uri +
           "\", qop=auth, nc=" + nc + ", cnonce=\"0a4f113b\", response=\"" + response + "\"\r\n";
  }
  // The head of a request with Host and Authorization.
  std::string head(const std::string& method, const std::string& uri) {
    // The head is left without its closing blank line, so callers can add more headers before
    // ending it.
    return method + " " + uri + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" + authorization(method, uri);
  }

  // Each call builds a new Authorization header with the next count. The extra headers are placed
  // before the blank line.
  std::string get(const std::string& uri, const std::string& headers = "") {
    return exchange(head("GET", uri) + headers + "\r\n");
  }
  // Content-Length is taken from the body's byte size, and the caller's headers go in before
  // Content-Type.
  std::string post(const std::string& uri, const std::string& body, const std::string& headers) {
    return exchange(head("POST", uri) + headers + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  // By default a post carries the same-site Origin, so it passes the site check.
  std::string post(const std::string& uri, const std::string& body) { return post(uri, body, origin()); }

  // Requires a 200 status with exactly the text/html header followed by a blank line, plus the
  // message paragraph. Responses with more headers, such as Cache-Control, do not match.
  static bool says(const std::string& page, const std::string& text) {
    return page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", 0) == 0 &&
           page.find("<p class=\"message\">" + text + "</p>") != std::string::npos;
  }

  // Walks the daemon's datastore list from cursor 0. Each returned handle becomes the next cursor,
  // and the walk stops on an error or when the next handle is 0.
  static std::vector<int64_t> datastores() {
    std::vector<int64_t> handles;
    int64_t handle = 0, next = 0;
    while (control::CtlNextDatastore(handle, &next) == 0 && next != 0) handles.push_back(handle = next);
    return handles;
  }
  // Walks the filters of one datastore the same way and fills each AddressRecord from the raw
  // bytes the daemon returns. The tests pass datastore 0 to read the server-wide filters. The
  // handles are collected only when a vector is given.
  static std::vector<AddressRecord> rules(int64_t datastore, std::vector<int64_t>* handles = nullptr) {
    std::vector<AddressRecord> out;
    int64_t handle = 0, next = 0;
    while (control::CtlNextFilter(datastore, handle, &next) == 0 && next != 0) {
      AddressRecord r{};
      EXPECT_EQ(control::CtlGetFilter(datastore, next, reinterpret_cast<uint8_t*>(&r), sizeof r), 0);
      out.push_back(r);
      if (handles) handles->push_back(next);
      handle = next;
    }
    return out;
  }
  // Fills a DatastoreRecord from the raw bytes for one handle, and expects the call to return 0.
  static DatastoreRecord record(int64_t handle) {
    DatastoreRecord r{};
    EXPECT_EQ(control::CtlGetDatastore(handle, reinterpret_cast<uint8_t*>(&r), sizeof r), 0);
    return r;
  }

  test::TempHome home_;
  std::unique_ptr<test::Daemon> daemon_;
  std::unique_ptr<Process> web_;
  int web_port_ = 0;
  // nonce_ and nc_ are shared by every authorization call in one test. The count must keep growing
  // for the same nonce.
  std::string nonce_;
  unsigned nc_ = 0;
};

TEST_F(Tarnweb, DatastoreIsCreatedShownChangedAndDeleted) {
  ASSERT_EQ(addeditgroup(-1, "staff", 0), 0);
  ASSERT_EQ(addeditgroup(-1, "guests", 0), 0);
  fs::create_directories(home_.path() / "share");
  std::string path = url_encode((home_.path() / "share").string());
  // The posted form sets the name "Team <docs>", the Readonly, Dedicated and ChkIP flags, the CHAP
  // method, one group per access list, two full-access filter entries and one read-only entry.
  std::string created =
      post("/addnfs.htm", "Name=Team+%3Cdocs%3E&Path=" + path +
                              "&Readonly=ON&Dedicated=on&AuthMethod=CHAP&ChkIP=on&FullAccessGroup=staff"
                              "&ReadOnlyGroup=guests&IPFilters=office(192.0.2.5)&IPFilters=192.0.2.9"
                              "&ReadOnlyIPFilters=(192.0.2.6)");
  EXPECT_TRUE(says(created, "The datastore was created successfully.")) << created;
  ASSERT_EQ(datastores().size(), 1u);
  int64_t h = datastores()[0];
  DatastoreRecord r = record(h);
  // The decoded name is stored with its angle brackets as they are.
  EXPECT_EQ(record_text(r.name, 256), "Team <docs>");
  EXPECT_EQ(r.dedicated, 1);
  // Bit 0 of the options is set with Readonly on, and check_flags is 3 with CHAP and ChkIP. The
  // change below clears both.
  EXPECT_EQ(r.options & 1, 1);
  EXPECT_EQ(r.check_flags, 3);
  // The entry without parentheses is no entry; a bare address leaves the name to the server.
  auto made = rules(h);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(host_name(made[0]), "office");
  EXPECT_EQ(made[0].level, 0);
  EXPECT_EQ(format_ipv4(made[1].address), "192.0.2.6");
  EXPECT_EQ(made[1].level, 2);

  std::string id = std::to_string(h);
  std::string rows = ssi_list_share("");
  // Compares the whole SSI row read in-process. The name and path are escaped, and the row shows
  // Private and Readonly.
  EXPECT_EQ(rows, "<tr><td><a href=\"javascript:void(0)\" onclick=\"javascript:return showclient('" + id +
                      "');\">Team &lt;docs&gt;</a></td><td>" + html_escape((home_.path() / "share").string()) +
                      "</td><td>Private</td><td>Readonly</td><td><a href=\"editnfs.html?id=" + id +
                      "\">Edit</a></td><td><a href=\"javascript:void(0)\" onclick=\"javascript:return "
                      "checkconfirm('delnfs.html?id=" + id + "');\">Remove</a></td></tr>");
  // The same row appears inside tbody on the page served over HTTP.
  EXPECT_NE(get("/tarnwell.shtml").find("<tbody>\n" + rows + "\n</tbody>"), std::string::npos);

  std::string form = get("/editnfs.html?id=" + id);
  // The edit form is sent with a Cache-Control header, so this checks its start directly rather
  // than through says.
  EXPECT_EQ(form.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\n", 0), 0u);
  // Each part must appear in the form: the selected method, the checked boxes, each group and
  // filter in its own select, and the escaped name. Anonymous has two spaces where selected would
  // go.
  for (const std::string& part :
       {"name=\"ID\" value=\"" + id + "\"", std::string("value=\"Team &lt;docs&gt;\""),
        std::string("<option value=\"CHAP\" selected=\"selected\">"), std::string("<option value=\"Anonymous\"  >"),
        std::string("name=\"ChkIP\" checked=\"checked\">"), std::string("name=\"Readonly\" checked=\"checked\">"),
        std::string("<span>Yes <span"), std::string("name=\"FullAccessGroup\">\n<option>staff</option>\n"),
        std::string("name=\"ReadOnlyGroup\">\n<option>guests</option>\n"),
        std::string("name=\"IPFilters\">\n<option>office(192.0.2.5)</option>\n"),
        std::string("name=\"ReadOnlyIPFilters\">\n<option>(192.0.2.6)</option>\n")}) {
    EXPECT_NE(form.find(part), std::string::npos) << part;
  }
  // No unexpanded template marker of this form is left in the page.
  EXPECT_EQ(form.find("<!-- /%"), std::string::npos);

  // A change keeps the dedicated setting, replaces links and rules, and rebuilds the flags.
  std::string changed = post("/editnfs.htm", "ID=" + id + "&Name=Renamed&Path=" + path +
                                                 "&AuthMethod=Kerberos&Dedicated=&FullAccessGroup=guests"
                                                 "&ReadOnlyIPFilters=lab(198.51.100.1)");
  EXPECT_TRUE(says(changed, "The datastore was modified successfully.")) << changed;
  r = record(h);
  EXPECT_EQ(record_text(r.name, 256), "Renamed");
  // The Dedicated field is posted empty, yet dedicated stays 1.
  EXPECT_EQ(r.dedicated, 1);
  EXPECT_EQ(r.options & 1, 0);
  EXPECT_EQ(r.check_flags, 0);
  made = rules(h);
  ASSERT_EQ(made.size(), 1u);
  // filter_entry_text prints the rule as name(address).
  EXPECT_EQ(filter_entry_text(made[0]), "lab(198.51.100.1)");
  EXPECT_EQ(made[0].level, 2);
  std::string again = get("/editnfs.html?id=" + id);
  // guests is now the only full-access group, the read-only select is empty, and staff is back in
  // the pool.
  EXPECT_NE(again.find("name=\"FullAccessGroup\">\n<option>guests</option>\n</select>"), std::string::npos);
  EXPECT_NE(again.find("name=\"ReadOnlyGroup\">\n\n</select>"), std::string::npos);
  EXPECT_NE(again.find("id=\"groupPool\">\n<option>staff</option>\n"), std::string::npos);

  // A change with an address that is not one reports failure.
  EXPECT_TRUE(says(post("/editnfs.htm", "ID=" + id + "&Name=Renamed&Path=" + path + "&IPFilters=x(1.2.3)"),
                   "The datastore was modified failed."));
  // An ID with no datastore fails.
  EXPECT_TRUE(says(post("/editnfs.htm", "ID=12345&Name=x&Path=" + path), "The datastore was modified failed."));

  // A delete by GET needs the same-site Referer to pass the check.
  EXPECT_TRUE(says(get("/delnfs.html?id=" + id, referer()), "The datastore was deleted successfully."));
  EXPECT_TRUE(datastores().empty());
  // A repeated delete fails because the datastore is gone. The in-process list is then empty, and
  // the edit page reports that it was not found.
  EXPECT_TRUE(says(get("/delnfs.html?id=" + id, referer()), "The datastore was deleted failed."));
  EXPECT_EQ(ssi_list_share(""), "");
  EXPECT_TRUE(says(get("/editnfs.html?id=" + id), "The datastore was not found."));
}

TEST_F(Tarnweb, FormRulesLengthPiecesAndOtherSites) {
  // A POST without Content-Length gets this exact HTTP/1.0 reply with bare newline endings.
  EXPECT_EQ(exchange(head("POST", "/addnfs.htm") + origin() + "\r\n"),
            "HTTP/1.0 411 Length Required\n\n");

  // A body that arrives in pieces is acted on once, when it is complete.
  std::string body = "Name=pieces&Path=" + url_encode(home_.path().string());
  test::TcpClient c(web_port_);
  // The head and the first 7 bytes of the body are sent first. The rest arrives in two further
  // pieces, bytes 7 to 12 and then the remainder, with 300 ms pauses in between.
  ASSERT_TRUE(c.send_all(head("POST", "/addnfs.htm") + origin() +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 7)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c.send_all(body.substr(7, 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Nothing is created while the body is still incomplete.
  EXPECT_TRUE(datastores().empty());
  ASSERT_TRUE(c.send_all(body.substr(12)));
  EXPECT_TRUE(says(c.recv_all(), "The datastore was created successfully."));
  ASSERT_EQ(datastores().size(), 1u);
  EXPECT_EQ(record_text(record(datastores()[0]).name, 256), "pieces");

  // Changes from another site, or from nowhere said, are refused and change nothing.
  std::string id = std::to_string(datastores()[0]);
  // The cases are: no site headers at all, Origin null, a foreign Origin alongside our own
  // Referer, and a foreign Referer alone.
  for (const std::string& headers : {std::string(), std::string("Origin: null\r\n"),
                                     std::string("Origin: http://evil.example\r\n") + referer(),
                                     std::string("Referer: http://evil.example/?id=" + id + "\r\n")}) {
    EXPECT_EQ(get("/delnfs.html?id=" + id, headers).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << headers;
    // The post gets only the given headers, replacing the default Origin.
    EXPECT_EQ(post("/addipfilter.htm", "Name=&IPAddress=192.0.2.1", headers).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  }
  EXPECT_EQ(datastores().size(), 1u);
  // The filter posts were refused, so no server-wide rule exists.
  EXPECT_TRUE(rules(0).empty());
  // The argument is read from the query string, never from elsewhere in the request.
  EXPECT_TRUE(says(get("/delnfs.html", "Referer: http://" + host() + "/x?id=" + id + "\r\n"),
                   "The datastore was deleted failed."));
  // The id appeared only in the Referer's query, so the delete found no id and the datastore
  // remains.
  EXPECT_EQ(datastores().size(), 1u);

  // The demonstration upload is not there to write into the current folder.
  std::string upload = post("/AddNfs.htm", "data");
  EXPECT_EQ(upload.find("Written"), std::string::npos);
  // The file is checked for in the test's current folder.
  EXPECT_FALSE(fs::exists("uploaded.txt"));
}

TEST_F(Tarnweb, ServerWideFilters) {
  EXPECT_TRUE(says(post("/addipfilter.htm", "Name=printer&IPAddress=192.0.2.20"), "The IP filter was added successfully."));
  EXPECT_TRUE(says(post("/addipfilter.htm", "Name=&IPAddress=127.0.0.1"), "The IP filter was added successfully."));
  // An address with three parts is refused.
  EXPECT_TRUE(says(post("/addipfilter.htm", "Name=x&IPAddress=192.0.2"), "The IP filter was added failed."));
  // A 128-character name is refused.
  EXPECT_TRUE(says(post("/addipfilter.htm", "Name=" + std::string(128, 'n') + "&IPAddress=192.0.2.1"),
                   "The IP filter was added failed."));
  std::vector<int64_t> handles;
  auto list = rules(0, &handles);
  ASSERT_EQ(list.size(), 2u);
  // name_state is 1 for the first entry, which was posted with a name.
  EXPECT_EQ(list[0].name_state, 1);
  std::string first = std::to_string(handles[0]);
  // The row shows the name and the address, with an edit link by filterid and a delete link by id.
  EXPECT_NE(ssi_list_ipfilters("").find("<tr><td>printer</td><td>192.0.2.20</td><td><a href=\"editipfilter.html?filterid=" +
                                        first + "\">Edit</a></td><td><a href=\"javascript:void(0)\" onclick=\"javascript:"
                                        "return checkconfirm('delipfilter.html?id=" + first + "');\">Remove</a></td></tr>"),
            std::string::npos);
  // The option text has the name(address) form that the datastore filter fields use.
  EXPECT_NE(ssi_list_ipfilter_options("").find("<option>printer(192.0.2.20)</option>"), std::string::npos);

  std::string form = get("/editipfilter.html?filterid=" + first);
  EXPECT_NE(form.find("name=\"FilterID\" value=\"" + first + "\""), std::string::npos);
  EXPECT_NE(form.find("value=\"printer\""), std::string::npos);
  EXPECT_NE(form.find("value=\"192.0.2.20\""), std::string::npos);

  EXPECT_TRUE(says(post("/editipfilter.htm", "FilterID=" + first + "&Name=scanner&IPAddress=192.0.2.21"),
                   "The IP filter was modified successfully."));
  EXPECT_EQ(filter_entry_text(rules(0)[0]), "scanner(192.0.2.21)");
  // An address that does not parse fails and changes nothing.
  EXPECT_TRUE(says(post("/editipfilter.htm", "FilterID=" + first + "&Name=scanner&IPAddress=bad"),
                   "The IP filter was modified failed."));
  EXPECT_TRUE(says(get("/delipfilter.html?id=" + first, referer()), "The IP filter was deleted successfully."));
  EXPECT_TRUE(says(get("/delipfilter.html?id=" + first, referer()), "The IP filter was deleted failed."));
  EXPECT_EQ(rules(0).size(), 1u);
}

TEST_F(Tarnweb, ClientsOfADatastore) {
  // Without an id, the data list is empty.
  EXPECT_EQ(get("/showclient.ajax"), "HTTP/1.1 200 OK\r\nContent-Type: text; charset=utf-8\r\n\r\n{\"data\": []}");
  EXPECT_TRUE(says(post("/addnfs.htm", "Name=pub&Path=" + url_encode(home_.path().string())),
                   "The datastore was created successfully."));
  ASSERT_TRUE(says(post("/addnfs.htm", "Name=other&Path=" + url_encode(home_.path().string())),
                   "The datastore was created successfully."));
  auto handles = datastores();
  ASSERT_EQ(handles.size(), 2u);
  // A real client connects to the daemon's own port and mounts pub. The test takes the first
  // handle as pub.
  client::Client user;
  ASSERT_TRUE(user.connect("127.0.0.1", static_cast<uint16_t>(daemon_->port())));
  ASSERT_TRUE(user.mount(u"pub").ok());

  std::string id = std::to_string(handles[0]);
  std::string data = get("/showclient.ajax?id=" + id);
  EXPECT_EQ(data.rfind("HTTP/1.1 200 OK\r\nContent-Type: text; charset=utf-8\r\n\r\n{\"data\": [[\"", 0), 0u) << data;
  // Host name (or N/A while it is looked up), address, access, user, traffic, other, link.
  EXPECT_NE(data.find("\",\"127.0.0.1\",\"Full Access\",\"\",\"0\",\"0\",\"<a href=delclient.html?client='"), std::string::npos)
      << data;
  // The absence of a ,\r\n separator between rows means there is exactly one client.
  EXPECT_EQ(data.find(",\r\n"), std::string::npos);  // one client
  EXPECT_EQ(data.substr(data.size() - 4), "\"]]}");
  // The client has not mounted the other datastore.
  EXPECT_EQ(get("/showclient.ajax?id=" + std::to_string(handles[1])).find("[[") , std::string::npos);

  std::string html = get("/showclient.html?id=" + id);
  const std::string link_text = "<td><a href=delclient.html?client=";
  // The client id is taken from the HTML Remove link, up to the closing >.
  size_t link = html.find(link_text);
  ASSERT_NE(link, std::string::npos) << html;
  size_t from = link + link_text.size();
  std::string client_id = html.substr(from, html.find('>', from) - from);
  // The JSON link holds the same id, wrapped in single quotes.
  EXPECT_NE(data.find("client='" + client_id + "'"), std::string::npos);
  EXPECT_NE(html.find("<td>127.0.0.1</td><td>Full Access</td><td></td><td>0</td><td>0</td>"), std::string::npos);
  // The edit form ends with the same rows, inside its client table.
  std::string form = get("/editnfs.html?id=" + id);
  // From its first client row to the end, the edit form matches the showclient page from its first
  // row.
  EXPECT_EQ(form.substr(form.find("<tbody>\n<tr><td>")), "<tbody>\n" + html.substr(html.find("<tr>")));

  // The row's Remove link leads somewhere: the row goes, with or without quotes.
  EXPECT_TRUE(says(get("/delclient.html?client=%27" + client_id + "%27", referer()), "The client was removed successfully."));
  // The unquoted repeat fails because the client is already gone, and the list is then empty.
  EXPECT_TRUE(says(get("/delclient.html?client=" + client_id, referer()), "The client was removed failed."));
  EXPECT_EQ(get("/showclient.ajax?id=" + id).find("[["), std::string::npos);
}

TEST_F(Tarnweb, ControlFailureShowsTheFailureAndStopEndsCleanly) {
  // After the daemon stops, daemon_ is reset so that TearDown does not stop it again.
  ASSERT_EQ(daemon_->stop(), 0);
  daemon_.reset();
  // Pages that need the control socket report failure, and the client list comes back empty.
  EXPECT_TRUE(says(post("/addipfilter.htm", "Name=&IPAddress=192.0.2.1"), "The IP filter was added failed."));
  EXPECT_TRUE(says(post("/addnfs.htm", "Name=x&Path=/tmp"), "The datastore was created failed."));
  EXPECT_EQ(get("/showclient.ajax?id=5"), "HTTP/1.1 200 OK\r\nContent-Type: text; charset=utf-8\r\n\r\n{\"data\": []}");
  // Users live in the store and still work.
  EXPECT_TRUE(says(post("/adduser.htm", "UserName=zoe&Password=pw"), "The user was added successfully."));
  // The main SSI page is still served.
  EXPECT_EQ(get("/tarnwell.shtml").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // tarnweb is stopped here. TearDown then finds it no longer running.
  web_->signal(SIGTERM);
  EXPECT_EQ(web_->wait(), 0);
}

TEST_F(Tarnweb, DigestLoginAndPagesWithTheirLists) {
  // Without a login, or with a wrong password, nothing is served.
  EXPECT_EQ(exchange("GET /users.shtml HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n").rfind("HTTP/1.1 401 ", 0), 0u);
  // A correct head for the users page, which the wrong copy below alters.
  std::string good = head("GET", "/users.shtml");
  std::string wrong = good;
  size_t at = wrong.find("response=\"") + 10;
  // Flips one hex digit of the response, to 1 if it was 0 and to 0 otherwise, so the digest always
  // differs.
  wrong[at] = wrong[at] == '0' ? '1' : '0';
  EXPECT_EQ(exchange(wrong + "\r\n").rfind("HTTP/1.1 401 ", 0), 0u);

  // The SSI pages carry the lists.
  EXPECT_TRUE(says(post("/adduser.htm", "UserName=%3Cmallory%3E&Password=pw"), "The user was added successfully."));
  std::string users = get("/users.shtml");
  EXPECT_EQ(users.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << users;
  // The new user's name is escaped in the list served over HTTP.
  EXPECT_NE(users.find("<tr><td>&lt;mallory&gt;</td><td>N/A</td>"), std::string::npos) << users;
  std::string settings = get("/settings.shtml");
  // The ControlPort field shows tarnweb's port, as saved in SetUp.
  EXPECT_NE(settings.find("name=\"ControlPort\" min=\"1\" max=\"65535\" value=\"" + std::to_string(web_port_) + "\""),
            std::string::npos) << settings;
  // With the address stored as 0, the settings page selects Any Address, and it shows the admin
  // name.
  EXPECT_NE(settings.find("<option selected>Any Address</option>"), std::string::npos);
  EXPECT_NE(settings.find("value=\"admin\""), std::string::npos);

  // Log files: listed, served from /logs/, deleted one by one only inside their folder.
  test::write_file(home_.path() / "html" / "logs" / "Http-1.log", "line\n");
  std::string logs = get("/logs.shtml");
  EXPECT_NE(logs.find("<td>Http Server</td>"), std::string::npos) << logs;
  // The log file's content is served under /logs/ after the response head.
  EXPECT_NE(get("/logs/Http-1.log").find("\r\n\r\nline\n"), std::string::npos);
  // The encoded ../ name points at the store file one level up and is refused, so rostery.db stays
  // in place.
  EXPECT_TRUE(says(get("/dellog.html?f=..%2Frostery.db", referer()), "The log was deleted failed."));
  EXPECT_TRUE(fs::exists(home_.path() / "rostery.db"));
  EXPECT_TRUE(says(get("/dellog.html?f=Http-1.log", referer()), "The log was deleted successfully."));
  EXPECT_FALSE(fs::exists(home_.path() / "html" / "logs" / "Http-1.log"));

  // A new account applies to the next request.
  EXPECT_TRUE(says(post("/server_config.htm", "ConfigType=2&UserName=admin&Oiaiaqhh6=changed&Password2=changed"),
                   "Settings was saved successfully."));
  // The next request still signs with the old password, secret, so it gets 401.
  EXPECT_EQ(get("/users.shtml").rfind("HTTP/1.1 401 ", 0), 0u);
}

// tarnweb starts without tarnwelld, tells the service manager when it is ready and when it stops,
// and SIGTERM ends it with status 0.
TEST(TarnwebService, NotifiesReadyAndStopsOnSigterm) {
  // This test runs tarnweb alone, with no daemon and with its own home.
  test::TempHome home;
  fs::copy(test::bin_dir() / "html", home.path() / "html",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  int port = test::free_port();
  ServerConfig config{};
  ASSERT_EQ(LoadServerConfig(&config), 0);
  config.control_port = static_cast<uint16_t>(port);
  // Saves only the port to the configuration, so tarnweb listens where the test waits for it.
  ASSERT_EQ(SaveServerConfig(&config), 0);

  std::string socket_path = (home.path() / "notify").string();
  // A datagram socket that receives tarnweb's service notifications.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Checks the path fits sun_path with its terminator before it is copied in.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A 10-second receive timeout keeps a missing message from blocking the test forever.
  // next_message then returns an empty string.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto next_message = [&] {
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };

  auto env = home.env();
  // Points NOTIFY_SOCKET at the bound socket.
  env["NOTIFY_SOCKET"] = socket_path;
  Process web(test::bin_dir() / "tarnweb", {}, env);
  // READY=1 is the first message received.
  EXPECT_EQ(next_message(), "READY=1");
  ASSERT_TRUE(test::wait_for_port(port)) << web.err();
  web.signal(SIGTERM);
  // SIGTERM brings STOPPING=1 next, and the process then exits with status 0.
  EXPECT_EQ(next_message(), "STOPPING=1");
  EXPECT_EQ(web.wait(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tarnwell::admin
