// Digest authorisation of every request, and the additional check of PUT and DELETE.
#include "web/engine/auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwell::http {

namespace {

// The realm that HA1 is computed over, whatever realm the challenge names.
constexpr std::string_view kDigestRealm = "localhost";

}  // namespace

DigestParams parse_digest(std::string_view text) {
  DigestParams p;
  struct Field {
    std::string_view name;
    std::string_view* value;
  } fields[] = {{"username", &p.username}, {"cnonce", &p.cnonce}, {"response", &p.response}, {"uri", &p.uri},
                {"qop", &p.qop},           {"nc", &p.nc},         {"nonce", &p.nonce},       {"algorithm", &p.algorithm}};
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    size_t name_begin = i;
    while (i < text.size() && text[i] != '=' && text[i] != ' ' && text[i] != ',') ++i;
    std::string_view name = text.substr(name_begin, i - name_begin);
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    std::string_view value;
    if (i < text.size() && text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) close = text.size();
      value = text.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t begin = i;
      while (i < text.size() && text[i] != ' ' && text[i] != ',') ++i;
      value = text.substr(begin, i - begin);
    }
    for (Field& f : fields) {
      if (name == f.name) *f.value = value;
    }
  }
  return p;
}

bool parse_nc(std::string_view text, uint32_t& nc) {
  if (text.size() != 8) return false;
  nc = 0;
  for (char ch : text) {
    int digit = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0'
                : (ch >= 'a' && ch <= 'f')                    ? ch - 'a' + 10
                : (ch >= 'A' && ch <= 'F')                    ? ch - 'A' + 10
                                                              : -1;
    if (digit < 0) return false;
    nc = nc * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Opens a file for reading only to see that it can be; its contents decide nothing.
bool can_open(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  return static_cast<bool>(fd);
}

// The `protect` mapping, then the passwords file: looked up as the engine always has, though
// the one account of the digest login decides.
void look_up_password_files(HttpContext& context, const Connection& c) {
  bool matched = false;
  for_each_item(context.option(kProtect), [&](std::string_view item) {
    size_t eq = item.find('=');
    if (matched || eq == std::string_view::npos) return;
    std::string_view prefix = item.substr(0, eq);
    if (c.uri.compare(0, prefix.size(), prefix) != 0) return;
    matched = true;
    std::string file(item.substr(eq + 1));
    if (!can_open(file)) engine_log(context, &c, 2, "check_auth: cannot open %s: %s", file.c_str(), std::strerror(errno));
  });
  if (matched) return;
  const char* global = context.option(kAuthGpass);
  if (global) {
    (void)can_open(global);
    return;
  }
  size_t slash = c.path.rfind('/');
  (void)can_open(c.path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "password");
}

AuthResult check_digest(HttpContext& context, Connection& c) {
  if (!context.credentials) return AuthResult::kFail;
  std::optional<DigestAccount> account = context.credentials();
  // Without an administrator name nobody can log in, not even with an empty password.
  if (!account || account->user.empty() || account->ha1.size() != 32) return AuthResult::kFail;
  const char* realm = context.option(kAuthRealm);
  if (!realm || std::strncmp(realm, kDigestRealm.data(), kDigestRealm.size()) != 0) return AuthResult::kFail;

  std::string_view header = c.headers.authorization.view();
  if (header.size() <= 20 || !starts_with_nocase(header, "Digest ")) return AuthResult::kFail;
  DigestParams p = parse_digest(header.substr(7));
  if (!equal_constant_time(p.username, account->user)) return AuthResult::kFail;
  if (p.response.size() != 32) return AuthResult::kFail;
  // qop=auth with nc and cnonce is what the challenge asks for, and only nc makes a replay
  // detectable; the older form without them is refused.
  uint32_t nc = 0;
  if (p.qop != "auth" || !parse_nc(p.nc, nc) || p.cnonce.empty() || p.nonce.empty()) return AuthResult::kFail;
  if (!p.algorithm.empty() && lower(p.algorithm) != "md5") return AuthResult::kFail;
  // The signed uri must be this request's, or a captured header would open any page.
  if (p.uri != c.raw_uri) return AuthResult::kFail;

  std::string ha2 = md5_hex_joined({kMethodNames[c.method], p.uri});
  std::string expected = md5_hex_joined({lower(account->ha1), p.nonce, p.nc, p.cnonce, p.qop, ha2});
  if (!equal_constant_time(lower(p.response), expected)) return AuthResult::kFail;

  // The digest is right; only now does the nonce decide between a login and a quiet retry.
  if (context.nonces.use(p.nonce, nc, context.now) != NonceTable::Use::kOk) return AuthResult::kStale;
  c.remote_user.assign(p.username);
  c.has_remote_user = true;
  return AuthResult::kPass;
}

}  // namespace

std::string digest_ha1(std::string_view user, std::string_view password) {
  return md5_hex_joined({user, kDigestRealm, password});
}

AuthResult authorize(HttpContext& context, Connection& c) {
  look_up_password_files(context, c);
  if (context.authentication_off) return AuthResult::kPass;
  return check_digest(context, c);
}

AuthResult authorize_put(HttpContext& context, Connection& c) {
  const char* file = context.option(kAuthPut);
  if (!file || !can_open(file)) return AuthResult::kFail;
  // The general check of this request has already used its nc; it passed with a login.
  if (context.authentication_off || c.has_remote_user) return AuthResult::kPass;
  return AuthResult::kFail;
}

void send_unauthorized(HttpContext& context, Connection& c, bool stale) {
  const char* realm = context.option(kAuthRealm);
  std::string nonce = context.nonces.issue(context.now);
  send_error_format(c, 401, "Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%s\"%s",
                    realm ? realm : "", nonce.c_str(), stale ? ", stale=true" : "");
}

}  // namespace tarnwell::http
