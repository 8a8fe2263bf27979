// Login (type 1): a challenge names the user and returns eight random bytes; a response proves
// the user's password by MD5 over those bytes and the password in UTF-16LE.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "platform/text.h"
#include "server/protocol/frame.h"
#include "server/registry/address_entry.h"
#include "server/session/session_handlers.h"
#include "server/session/wire_text.h"
#include "store/rostery.h"

namespace tarnwell::server {
namespace {

constexpr size_t kLoginPayload = 516;  // sub-type and a 256-unit name field
constexpr uint32_t kChallenge = 1;
constexpr uint32_t kResponse = 2;
constexpr size_t kNameUnits = 255;
constexpr size_t kDigestBytes = 16;

using Digest = std::array<uint8_t, kDigestBytes>;

bool md5(std::span<const uint8_t> a, std::span<const uint8_t> b, Digest* out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int length = 0;
  return ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out->data(), &length) == 1 && length == kDigestBytes;
}

// The digest a client must send for the user: MD5(challenge || UTF-16LE password). nullopt when
// the store does not know the user, so that no invented name can log in with an empty password.
std::optional<Digest> expected_digest(const ClientState& client) {
  std::string user;
  if (!platform::utf16_to_utf8(client.user_name, &user)) return std::nullopt;
  char password[kRosteryTextBytes] = {};
  if (checkuseraccess(user.c_str(), password) != 0) return std::nullopt;
  std::u16string password16;
  if (!platform::utf8_to_utf16(std::string_view(password, strnlen(password, sizeof password)),
                               &password16)) {
    return std::nullopt;
  }
  if (password16.size() > kRosteryTextBytes) password16.resize(kRosteryTextBytes);
  std::string wire;
  for (char16_t unit : password16) {
    wire.push_back(static_cast<char>(unit & 0xff));
    wire.push_back(static_cast<char>(unit >> 8));
  }
  Digest digest{};
  if (!md5(client.challenge,
           std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), &digest)) {
    return std::nullopt;
  }
  return digest;
}

Message challenge(HandlerContext& context) {
  ClientState& client = context.client;
  Message reply = Message::reply(reply_type_for(request::kLogin), status::kSuccess, 12);
  uint8_t* out = reply.payload.data();
  wire::store_u32(out, kChallenge);
  if (RAND_bytes(out + 4, 8) != 1) {
    // No strong randomness: refuse rather than hand out a guessable challenge.
    return Message::reply(reply_type_for(request::kLogin), status::kInvalidFunction);
  }
  client.user_name = read_wire_string(context.request.payload.subspan(4), kNameUnits).value_or(u"");
  std::copy(out + 4, out + 12, client.challenge.begin());
  client.user_proven = false;
  return reply;
}

Message response(HandlerContext& context) {
  ClientState& client = context.client;
  const auto expected = expected_digest(client);
  const uint8_t* sent = context.request.payload.data() + 4;
  if (!expected || CRYPTO_memcmp(expected->data(), sent, kDigestBytes) != 0) {
    client.user_proven = false;
    return Message::reply(reply_type_for(request::kLogin), status::kLoginMismatch);
  }
  client.user_proven = true;
  if (auto row = std::static_pointer_cast<registry::AddressEntry>(client.client_row)) {
    row->set_user_name(client.user_name);
  }
  return Message::reply(reply_type_for(request::kLogin), status::kSuccess);
}

}  // namespace

std::optional<Message> handle_login(HandlerContext& context) {
  if (context.request.payload.size() < kLoginPayload) return std::nullopt;
  switch (wire::load_u32(context.request.payload.data())) {
    case kChallenge:
      return challenge(context);
    case kResponse:
      return response(context);
    default:
      return std::nullopt;
  }
}

}  // namespace tarnwell::server
