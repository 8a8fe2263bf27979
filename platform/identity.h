// Identities handed to clients (datastore, file, client and filter handles): random-looking,
// non-zero, below 2^53 (web pages carry them through JavaScript numbers) and never repeated
// within the life of the process.
#pragma once

#include <cstdint>

namespace tarnwell::platform {

inline constexpr uint64_t kIdentityLimit = uint64_t{1} << 53;

// A new identity; thread-safe.
uint64_t new_identity();

}  // namespace tarnwell::platform
