// The dispatch table of the file protocol: routes a complete request to the handler of its type.
//
// Handlers plug in with set_handler. A handler gets a HandlerContext (the request, the
// connection's ClientState, the FileServer and, for datastore requests, the Datastore the handle
// names) and returns one reply Message, or nothing when the request gets no reply. Until a type
// has a handler it answers status 1 (ERROR_INVALID_FUNCTION) with its reply type.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "server/protocol/client_state.h"
#include "server/protocol/message.h"

namespace tarnwell::registry {
class FileServer;  // the registry and everything the process serves
class Datastore;   // one registered datastore
}  // namespace tarnwell::registry

namespace tarnwell::server {

using registry::Datastore;
using registry::FileServer;

struct HandlerContext {
  const Request& request;
  ClientState& client;
  FileServer* server;
  // The datastore the request's handle names: set for datastore requests, null for login,
  // listing, mount and the user list. The dispatcher keeps it alive until the handler returns,
  // even when the datastore is removed meanwhile.
  Datastore* datastore;
};

using Handler = std::function<std::optional<Message>(HandlerContext&)>;

// Whether a request type belongs to the catalogue, and whether it works on a datastore.
bool is_known_request(int32_t type);
bool is_datastore_request(int32_t type);

class Dispatcher {
 public:
  // Finds the datastore a handle names among those registered; null when none. Must be
  // thread-safe: workers of every connection call it.
  using DatastoreLookup = std::function<std::shared_ptr<Datastore>(uint64_t handle)>;

  Dispatcher(FileServer* server, DatastoreLookup lookup);

  // Installs the handler of a catalogue type; returns false for a type outside the catalogue.
  // Call before the engine starts: the table is read without a lock afterwards.
  [[nodiscard]] bool set_handler(int32_t type, Handler handler);

  // When set, a datastore request is served only for a handle in the connection's mounts, so a
  // refused mount's handle, or another client's, grants nothing. Without it, any registered
  // handle is accepted.
  void require_mount(bool on) { require_mount_ = on; }

  // Routes one request; runs the handler on the calling thread. No reply for unknown types.
  std::optional<Message> dispatch(const Request& request, ClientState& client) const;

 private:
  static constexpr int32_t kHighestType = 51;

  FileServer* server_;
  DatastoreLookup lookup_;
  bool require_mount_ = false;
  std::array<Handler, kHighestType + 1> handlers_;
};

}  // namespace tarnwell::server
