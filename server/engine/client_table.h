// What the connection engine needs from the registry's client table: a row per open connection.
#pragma once

#include "server/protocol/client_state.h"

namespace tarnwell::server {

class ClientTable {
 public:
  virtual ~ClientTable() = default;

  // Adds the row of a connection just accepted; client.connection_id and client.address are set.
  // The registry keeps its row in client.client_row. Called under the engine's connections lock.
  virtual void add_client(ClientState& client) = 0;

  // Removes the row and closes every file the connection still holds in the datastores it mounted.
  // No request of the connection runs meanwhile, and none runs afterwards.
  virtual void remove_client(ClientState& client) = 0;
};

}  // namespace tarnwell::server
