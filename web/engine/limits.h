// Every limit of the HTTP engine in one place, with the reason for each.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace tarnwell::http {

// Each connection owns one request and one response buffer of this size; a header block must
// fit the request buffer, and handlers see at most this much free output space per call.
inline constexpr size_t kBufferSize = 65536;

// A header block this short cannot hold a method, a URI and a version.
inline constexpr size_t kMinHeaderBlock = 16;

// The decoded URI plus the root may not exceed this (the engine's historical limit).
inline constexpr size_t kMaxUriAndRoot = 65535;

// A file-system path longer than this is refused, never cut: a cut path could name another
// file than the one that was checked.
inline constexpr size_t kMaxPath = PATH_MAX - 1;

// A connection idle in the middle of a response is closed after this long.
inline constexpr time_t kExpirySeconds = 3600;

// A connection that has not delivered a complete header block (a new one, or one idle between
// keep-alive requests) is closed after this long, so slow or silent clients cannot pin slots.
inline constexpr time_t kHeaderTimeoutSeconds = 30;

// At most this many connections at once (2 x 64 KiB each); further clients wait in the backlog.
inline constexpr size_t kMaxConnections = 512;

// Listening backlog.
inline constexpr int kListenBacklog = 128;

// After an accept failure that is not about one client (no descriptors, no memory), listeners
// rest this long instead of spinning on a socket that stays readable.
inline constexpr int kAcceptBackoffMs = 500;

// An unread request body up to this size is read and dropped to keep the connection; a longer
// one closes the connection after the reply.
inline constexpr uint64_t kMaxDrain = 1 << 20;

// A connection closed while the client may still be sending is shut for writing and read for at
// most this long before it closes: closing with unread bytes would reset the connection and
// could destroy the reply before the client has read it.
inline constexpr time_t kLingerSeconds = 2;

// A directory listing row is written only when this much response space is free (and the row
// fits).
inline constexpr size_t kListingRowReserve = 772;

}  // namespace tarnwell::http
