// The authorisation hook every request passes, and the one PUT and DELETE pass in addition.
#pragma once

#include <cstdint>
#include <string_view>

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

// The parameters of a digest Authorization header that the login reads; each views the header
// text, empty when absent. Parsing and checking are apart so that the parser alone can be fuzzed.
struct DigestParams {
  std::string_view username, cnonce, response, uri, qop, nc, nonce, algorithm;
};

// Splits the text after "Digest " into name=value parameters: blanks and commas separate them,
// a value is quoted (to the next double quote) or bare (to a blank or comma). Names compare
// exactly; parameters of other names are passed over.
[[nodiscard]] DigestParams parse_digest(std::string_view text);

// The nc parameter: exactly eight hex digits.
[[nodiscard]] bool parse_nc(std::string_view text, uint32_t& nc);

}  // namespace tarnwell::http
