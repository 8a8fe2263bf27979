// The client table of the registry as the engine sees it: one row per open connection.
#pragma once

#include "server/engine/client_table.h"

namespace tarnwell::registry {
class FileServer;
}

namespace tarnwell::server {

class RegistryClientTable final : public ClientTable {
 public:
  explicit RegistryClientTable(registry::FileServer& server) : server_(server) {}

  void add_client(ClientState& client) override;
  void remove_client(ClientState& client) override;

 private:
  registry::FileServer& server_;
};

}  // namespace tarnwell::server
