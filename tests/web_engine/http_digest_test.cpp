// Integration tests of the digest login: real clients (curl, Python's urllib) against a real
// tarnwell-httpd, and hand-made Authorization headers for replays and forgeries.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "tests/web_engine/engine_fixture.h"

namespace tarnwell::test {
namespace {

constexpr const char* kUser = "admin";
// The space in the password makes clients quote and hash it as it stands.
constexpr const char* kPassword = "s3cret pass";

// Bytes are written high nibble first as lowercase hex, so a 16-byte MD5 gives 32 characters, the
// form the digest response is compared in.
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The value of a parameter in a WWW-Authenticate challenge.
std::string challenge_param(const Response& r, const std::string& name) {
  std::string h = r.header("WWW-Authenticate").value_or("");
  // The value runs from just past name=" to the next quote; it is empty when the parameter is
  // missing.
  size_t at = h.find(name + "=\"");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return h.substr(at, h.find('"', at) - at);
}

bool is_stale(const Response& r) {
  return r.header("WWW-Authenticate").value_or("").find("stale=true") != std::string::npos;
}

// Builds a qop=auth Authorization header from fields that tests change one at a time. HA1 =
// MD5(user:localhost:password), HA2 = MD5(method:uri), response =
// MD5(HA1:nonce:nc:cnonce:auth:HA2).
struct Digest {
  std::string user = kUser;
  std::string password = kPassword;
  std::string method = "GET";
  std::string uri;
  std::string nonce;
  std::string nc = "00000001";
  std::string cnonce = "0a4f113b";

  std::string header() const {
    std::string ha1 = md5_hex(user + ":localhost:" + password);
    std::string ha2 = md5_hex(method + ":" + uri);
    std::string response = md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
    // The trailing CRLF lets the header be appended directly to a request's header lines.
    return "Authorization: Digest username=\"" + user + "\", realm=\"localhost\", nonce=\"" + nonce + "\", uri=\"" +
           uri + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"\r\n";
  }
};

// curl -i --digest prints the challenge before the answer: the last response is the answer.
Response last_response(const RunResult& out) {
  size_t at = out.out.rfind("HTTP/1.1 ");
  return parse_response(at == std::string::npos ? "" : out.out.substr(at));
}

Response get(int port, const std::string& uri, const std::string& extra = "") {
  // Connection: close makes the server end the connection after one response, which exchange waits
  // for; extra must end in CRLF.
  return parse_response(test::exchange(port, "GET " + uri + " HTTP/1.1\r\nConnection: close\r\n" + extra + "\r\n"));
}

class HttpDigest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(engine_.root() / "file.txt", "secret file\n"); }
  Engine engine_{{}, true, {"--admin", std::string(kUser) + ":" + kPassword}};

  // A fresh nonce from a challenge of this engine.
  std::string nonce(int port) {
    Response r = get(port, "/file.txt");
    // A request without credentials must be refused, and its challenge supplies the nonce.
    EXPECT_EQ(r.status, 401);
    return challenge_param(r, "nonce");
  }
};

TEST_F(HttpDigest, CurlAndPythonLogInWithTheRightAccount) {
  RunResult c = curl({"--digest", "-u", std::string(kUser) + ":" + kPassword, engine_.url("/demo/form?a=1")});
  // The form handler prints name=length:value, so "a=1:1" is parameter a, one byte long, value 1.
  EXPECT_NE(c.out.find("user=admin\n"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("a=1:1\n"), std::string::npos) << c.out;

  // Digest through urllib's handler, or a Basic header sent as it stands.
  const char* script = R"(
import base64, sys, urllib.request, urllib.error
url, scheme, user, password = sys.argv[1:5]
manager = urllib.request.HTTPPasswordMgr()
manager.add_password("localhost", url, user, password)
opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(manager))
request = urllib.request.Request(url)
if scheme == "basic":
    opener = urllib.request.build_opener()
    token = base64.b64encode((user + ":" + password).encode()).decode()
    request.add_header("Authorization", "Basic " + token)
try:
    with opener.open(request, timeout=20) as r:
        print(r.status, r.read().decode(), end="")
except urllib.error.HTTPError as e:
    print(e.code)
)";
  // The urllib digest login succeeds only with the exact name, case included, and the exact
  // password; a Basic header is refused even with the right account.
  struct Case {
    const char* scheme;
    const char* user;
    const char* password;
    const char* out;
  } cases[] = {
      {"digest", kUser, kPassword, "200 secret file\n"},
      {"digest", kUser, "wrong", "401\n"},
      {"digest", "Admin", kPassword, "401\n"},
      {"basic", kUser, kPassword, "401\n"},
  };
  for (const Case& k : cases) {
    // The script reads url, scheme, user and password from argv in that order.
    RunResult r = run("/usr/bin/env", {"python3", "-c", script, engine_.url("/file.txt"), k.scheme, k.user, k.password});
    EXPECT_EQ(r.out, k.out) << k.scheme << " " << k.user << " " << k.password << ": " << r.err;
  }
}

TEST_F(HttpDigest, WrongAccountsAndBasicAreRefusedWithAFreshChallenge) {
  struct Case {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{"--digest", "-u", std::string(kUser) + ":wrong"}, "wrong password"},
      {{"--digest", "-u", std::string("Admin:") + kPassword}, "name differing in case"},
      {{"--basic", "-u", std::string(kUser) + ":" + kPassword}, "basic"},
      {{}, "no credentials"},
  };
  // last_nonce starts empty, so the first case's inequality is trivially met; every later nonce
  // must differ from the one before.
  std::string last_nonce;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-i"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(engine_.url("/file.txt"));
    Response r = last_response(curl(args));
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.body, "Error: 401\r\n") << c.what;
    std::string nonce = challenge_param(r, "nonce");
    // Each refusal carries a new 32-character nonce, realm localhost and no stale flag.
    EXPECT_EQ(nonce.size(), 32u) << c.what;
    EXPECT_NE(nonce, last_nonce) << c.what;
    EXPECT_EQ(challenge_param(r, "realm"), "localhost") << c.what;
    EXPECT_FALSE(is_stale(r)) << c.what;
    last_nonce = nonce;
  }
}

TEST_F(HttpDigest, CapturedHeadersCannotBeReplayed) {
  Digest d;
  d.uri = "/file.txt";
  d.nonce = nonce(engine_.port());
  std::string captured = d.header();
  // The first use with nc 00000001 succeeds.
  EXPECT_EQ(get(engine_.port(), "/file.txt", captured).body, "secret file\n");

  // The same header again: the digest is right, so the client is told to take a new nonce.
  Response again = get(engine_.port(), "/file.txt", captured);
  EXPECT_EQ(again.status, 401);
  EXPECT_TRUE(is_stale(again)) << again.head;

  // The next nc of the same nonce is fine; a smaller one is not.
  d.nc = "00000003";
  // Jumping from 1 to 3 is accepted, so counts may rise with gaps; 2 is then below the highest
  // count seen.
  EXPECT_EQ(get(engine_.port(), "/file.txt", d.header()).status, 200);
  d.nc = "00000002";
  EXPECT_EQ(get(engine_.port(), "/file.txt", d.header()).status, 401);

  // A header signed for one URI does not open another, and is not worth a retry.
  write_file(engine_.root() / "other.txt", "other\n");
  // nc 9 is above every count used, so only the URI mismatch can cause this refusal.
  d.nc = "00000009";
  Response other = get(engine_.port(), "/other.txt", d.header());
  EXPECT_EQ(other.status, 401);
  EXPECT_FALSE(is_stale(other));

  // A nonce this server never issued (an old one, from before a restart) with an otherwise right
  // digest: stale. The same with a wrong password: a plain refusal.
  Engine restarted{{}, true, {"--admin", std::string(kUser) + ":" + kPassword}};
  // The new engine has its own root, so the file is written again.
  write_file(restarted.root() / "file.txt", "secret file\n");
  d.nc = "0000000a";
  Response old = get(restarted.port(), "/file.txt", d.header());
  EXPECT_EQ(old.status, 401);
  EXPECT_TRUE(is_stale(old)) << old.head;
  // The copy differs only in password, so stale depends on whether the digest itself is right.
  Digest forged = d;
  forged.password = "guess";
  EXPECT_FALSE(is_stale(get(restarted.port(), "/file.txt", forged.header())));
}

// Each change is applied before header() signs, so every forged header is self-consistent. The
// refusal must come from the server's own check of the changed parameter, without a stale flag.
TEST_F(HttpDigest, ForgedParametersNeverVerify) {
  struct Case {
    const char* what;
    void (*change)(Digest&);
  } cases[] = {
      {"empty nonce", [](Digest& d) { d.nonce.clear(); }},
      {"query added to the uri", [](Digest& d) { d.uri += "?x=1"; }},
      {"nc not hexadecimal", [](Digest& d) { d.nc = "0000000z"; }},
      {"empty cnonce", [](Digest& d) { d.cnonce.clear(); }},
      {"other method", [](Digest& d) { d.method = "POST"; }},
  };
  for (const Case& c : cases) {
    Digest d;
    d.uri = "/file.txt";
    d.nonce = nonce(engine_.port());
    c.change(d);
    Response r = get(engine_.port(), "/file.txt", d.header());
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_FALSE(is_stale(r)) << c.what;
  }
  // The uri parameter is the request target as sent, query included.
  Digest d;
  // The signed uri is the request target with its query, and the form handler still sees %41
  // decoded as A.
  d.uri = "/demo/form?a=%41";
  d.nonce = nonce(engine_.port());
  Response r = get(engine_.port(), d.uri, d.header());
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("a=1:A\n"), std::string::npos) << r.body;
}

TEST_F(HttpDigest, PutAndDeleteNeedTheAuthFileAndTheLogin) {
  std::string account = std::string(kUser) + ":" + kPassword;
  // Without auth_PUT the engine refuses PUT even with a valid login, and no file is created.
  RunResult refused = curl({"-i", "--digest", "-u", account, "-X", "PUT", "--data-binary", "x", engine_.url("/new.txt")});
  EXPECT_EQ(last_response(refused).status, 401);
  EXPECT_FALSE(std::filesystem::exists(engine_.root() / "new.txt"));

  // The auth file's contents are empty; naming it in auth_PUT enables PUT and DELETE for the
  // logged-in admin.
  write_file(engine_.dir() / "put_auth", "");
  Engine with_put{{"auth_PUT=" + (engine_.dir() / "put_auth").string()}, true, {"--admin", account}};
  // Without credentials, PUT is still refused.
  RunResult anonymous = curl({"-i", "-X", "PUT", "--data-binary", "x", with_put.url("/new.txt")});
  EXPECT_EQ(last_response(anonymous).status, 401);
  RunResult put = curl({"-i", "--digest", "-u", account, "-X", "PUT", "--data-binary", "body", with_put.url("/new.txt")});
  EXPECT_EQ(last_response(put).status, 201) << put.out;
  EXPECT_EQ(read_file(with_put.root() / "new.txt"), "body");
  RunResult removed = curl({"-i", "--digest", "-u", account, "-X", "DELETE", with_put.url("/new.txt")});
  EXPECT_EQ(last_response(removed).status, 200) << removed.out;
}

TEST(HttpDigestNoAdministrator, EveryRequestIsRefused) {
  // ":" gives an empty name and password, so no login can succeed: files, handlers and the listing
  // all answer 401.
  Engine engine{{}, true, {"--admin", ":"}};
  write_file(engine.root() / "file.txt", "secret file\n");
  for (std::string uri : {"/file.txt", "/demo/hello", "/"}) {
    EXPECT_EQ(get(engine.port(), uri).status, 401) << uri;
  }
  EXPECT_EQ(last_response(curl({"-i", "--digest", "-u", ":", engine.url("/file.txt")})).status, 401);
  // Even a digest made correctly for the empty name and password.
  Response challenge = get(engine.port(), "/file.txt");
  Digest d;
  d.user = "";
  d.password = "";
  d.uri = "/file.txt";
  d.nonce = challenge_param(challenge, "nonce");
  EXPECT_EQ(get(engine.port(), "/file.txt", d.header()).status, 401);
}

}  // namespace
}  // namespace tarnwell::test
