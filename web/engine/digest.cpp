// MD5 hex digests and the table of nonces the digest login has issued.
#include "web/engine/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cstring>
#include <memory>

namespace tarnwell::http {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes two lower-case hex characters per byte, high nibble first, into out, which must hold
// 2*size chars; no NUL is added, so 16 bytes fill exactly 32 chars.
void to_hex(const unsigned char* bytes, size_t size, char* out) {
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
}

}  // namespace

std::string md5_hex_joined(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  bool first = true;
  for (std::string_view part : parts) {
    // The separator goes only between parts: {"a", "b"} hashes the bytes "a:b", and an empty list
    // hashes nothing at all.
    if (!first) ok = ok && EVP_DigestUpdate(ctx.get(), ":", 1) == 1;
    ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    first = false;
  }
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == 16;
  // An empty text never equals a 32-character response, so a failed digest refuses the login.
  if (!ok) return {};
  std::string hex(32, '\0');
  to_hex(digest, 16, hex.data());
  return hex;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NonceTable::issue(time_t now) {
  // The slots are allocated on the first issue, so a use() before any issue scans an empty vector
  // and answers kUnknown.
  if (slots_.empty()) slots_.resize(kSlots);
  unsigned char bytes[16];
  // Requests of up to 256 bytes are never cut short once the pool is ready.
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) {
    RAND_bytes(bytes, sizeof(bytes));
  }
  Slot& slot = slots_[next_];
  // next_ runs round a ring of 1024 slots: the 1025th nonce overwrites the first, and a later use
  // of that first nonce finds no match.
  next_ = (next_ + 1) % kSlots;
  to_hex(bytes, sizeof(bytes), slot.nonce);
  slot.issued = now;
  slot.last_nc = 0;
  slot.used = true;
  return std::string(slot.nonce, sizeof(slot.nonce));
}

NonceTable::Use NonceTable::use(std::string_view nonce, uint32_t nc, time_t now) {
  if (nonce.size() != sizeof(Slot::nonce)) return Use::kUnknown;
  for (Slot& slot : slots_) {
    if (!slot.used || std::memcmp(slot.nonce, nonce.data(), nonce.size()) != 0) continue;
    // A clock that went backwards counts as expired too; with a lifetime of 600, a nonce issued at
    // t is accepted up to t+599.
    if (now - slot.issued >= kLifetimeSeconds || now < slot.issued) return Use::kExpired;
    // nc must rise strictly; last_nc starts at 0, so the first accepted nc is at least 1, and nc 3
    // after 3 gives kReplayed.
    if (nc <= slot.last_nc) return Use::kReplayed;
    slot.last_nc = nc;
    return Use::kOk;
  }
  return Use::kUnknown;
}

}  // namespace tarnwell::http
