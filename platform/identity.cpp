// Identities: a counter pushed through a keyed permutation of [0, 2^54), walked until it falls
// below 2^53. A permutation never repeats a value, and the secret keys make the next value
// impossible to guess from the ones a client has seen.
#include "platform/identity.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <cstddef>

namespace tarnwell::platform {
namespace {

constexpr int kHalfBits = 27;
constexpr uint64_t kHalfMask = (uint64_t{1} << kHalfBits) - 1;
constexpr int kRounds = 6;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

struct Permutation {
  std::array<uint64_t, kRounds> keys{};

  Permutation() {
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(keys.data());
    while (got < sizeof keys) {
      ssize_t n = getrandom(bytes + got, sizeof keys - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }

  // A Feistel network over 54 bits: a bijection whatever the round function.
  uint64_t apply(uint64_t value) const {
    uint64_t left = (value >> kHalfBits) & kHalfMask;
    uint64_t right = value & kHalfMask;
    for (uint64_t key : keys) {
      uint64_t next = left ^ (mix(right ^ key) & kHalfMask);
      left = right;
      right = next;
    }
    return (left << kHalfBits) | right;
  }
};

}  // namespace

uint64_t new_identity() {
  static const Permutation permutation;
  static std::atomic<uint64_t> counter{0};
  for (;;) {
    // Cycle walking keeps the map a bijection onto [0, 2^53): each counter value starts its own
    // walk, and the walks of distinct values never meet.
    uint64_t value = permutation.apply(counter.fetch_add(1, std::memory_order_relaxed));
    while (value >= kIdentityLimit) value = permutation.apply(value);
    if (value != 0) return value;
  }
}

}  // namespace tarnwell::platform
