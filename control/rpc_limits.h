// Every size limit of the control RPC runtime in one place, with the reason for each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwell::control {

// The smallest fragment every DCE/RPC peer must accept; a bind proposing less is refused.
inline constexpr uint16_t kMinFragmentSize = 1432;

// The largest fragment we send or accept. The calls of this interface fit in one; larger
// fragments would only widen what an unauthenticated local peer can make us buffer.
inline constexpr uint16_t kMaxFragmentSize = 5840;

// The largest reassembled stub of one call (request or reply). The records crossing the
// interface are about 1 KiB; a quarter MiB leaves room for the runtime's own tests while capping
// the memory one connection can pin.
inline constexpr size_t kMaxStubSize = 256 * 1024;

// The largest out array the server allocates on a caller's say-so.
inline constexpr uint32_t kMaxOutArray = 64 * 1024;

// Presentation contexts looked at in one bind; we serve one, the rest are only answered.
inline constexpr size_t kMaxContexts = 8;

// Connections served at once, one thread each; a caller beyond this is closed at once.
inline constexpr size_t kMaxConnections = 64;

// An idle connection is closed after this long; the client reconnects transparently.
inline constexpr std::chrono::seconds kIdleTimeout{300};

// Once a PDU has begun, the rest of it must arrive within this time (both sides), so a stalled
// peer never holds a thread or a caller for long.
inline constexpr std::chrono::seconds kPduTimeout{5};

// A client call (connect, bind, request, reply) ends within this time whatever the server does.
inline constexpr std::chrono::seconds kCallTimeout{5};

}  // namespace tarnwell::control
