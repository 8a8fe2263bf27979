// The per-connection state that request handlers read and change: who the client is, its login,
// and what it has mounted. Requests of one connection never run at the same time, so the handlers
// of a connection use this without a lock; nothing else touches it while the connection is open.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace tarnwell::server {

// The quota figures that VolumeInfo last computed for one mount: walking the user's folder is
// costly, so the reply is kept for a while. Owned by the volume handlers.
struct VolumeCache {
  bool computed = false;
  std::chrono::steady_clock::time_point at;
  std::array<uint8_t, 56> reply{};
};

// Access to one mounted datastore, decided by a successful mount.
struct MountState {
  int32_t access_level = 3;    // 0 full, 2 read only, 3 none
  std::u16string mount_root;   // datastore path, separator, user name
  int64_t quota = 0;           // bytes; 0 or less: none
  VolumeCache volume;          // a new mount starts without figures
};

struct ClientState {
  // The connection's identity: unique for the life of the process (never a socket number, which
  // the system reuses at once). Owner of the files the connection opens.
  uint64_t connection_id = 0;
  // Client IPv4 address, network byte order, as accepted.
  uint32_t address = 0;

  // Login: the name given with the last challenge, the challenge bytes sent, and whether a
  // response for them has succeeded (only then does the name count for mount).
  std::u16string user_name;
  std::array<uint8_t, 8> challenge{};
  bool user_proven = false;

  // Datastores this connection has mounted successfully, by DatastoreHandle. A datastore request
  // is served only for a handle listed here once mount fills it (see may_use_datastore).
  std::unordered_map<uint64_t, MountState> mounts;

  // Set by the registry at accept: the connection's row in the client table. Opaque here so that
  // the protocol does not depend on the registry's layout.
  std::shared_ptr<void> client_row;
};

}  // namespace tarnwell::server
