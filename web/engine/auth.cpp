// Authorisation of requests. Until digest checking is in place every request passes the general
// check; PUT and DELETE also need a readable `auth_PUT` file.
#include "web/engine/auth.h"

#include <fcntl.h>
#include <unistd.h>

namespace tarnwell::http {

AuthResult authorize(HttpContext& context, Connection& c) {
  (void)context;
  (void)c;
  return AuthResult::kPass;
}

AuthResult authorize_put(HttpContext& context, Connection& c) {
  (void)c;
  const char* file = context.option(kAuthPut);
  if (!file) return AuthResult::kFail;
  UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
  if (!fd) return AuthResult::kFail;
  return AuthResult::kPass;
}

void send_unauthorized(HttpContext& context, Connection& c, bool stale) {
  const char* realm = context.option(kAuthRealm);
  send_error_format(c, 401, "Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", realm=\"%s\", nonce=\"%lu\"%s",
                    realm ? realm : "", static_cast<unsigned long>(context.now), stale ? ", stale=true" : "");
}

}  // namespace tarnwell::http
