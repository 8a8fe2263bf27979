// The authorisation hook every request passes, and the one PUT and DELETE pass in addition.
#pragma once

#include "web/engine/context.h"

namespace tarnwell::http {

enum class AuthResult {
  kPass,
  kFail,   // 401 with a fresh challenge
  kStale,  // 401 with stale=true: the digest was right but its nonce is no longer valid
};

// Decides whether a request may go on, once its URI is decoded and mapped. A digest login
// sets c.remote_user and c.has_remote_user.
[[nodiscard]] AuthResult authorize(HttpContext& context, Connection& c);

// The additional check of PUT and DELETE: the `auth_PUT` file must be set and readable.
[[nodiscard]] AuthResult authorize_put(HttpContext& context, Connection& c);

// The 401 reply with its WWW-Authenticate challenge.
void send_unauthorized(HttpContext& context, Connection& c, bool stale);

}  // namespace tarnwell::http
