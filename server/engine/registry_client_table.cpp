// Client rows of connections in the registry.
#include "server/engine/registry_client_table.h"

#include "server/registry/file_server.h"

namespace tarnwell::server {

void RegistryClientTable::add_client(ClientState& client) {
  AddressRecord record{};
  record.id = 0;
  record.address = client.address;
  client.client_row = server_.AddClient(record, client.connection_id);
}

void RegistryClientTable::remove_client(ClientState& client) {
  auto row = std::static_pointer_cast<registry::AddressEntry>(client.client_row);
  // -1 when the control interface removed the row already: nothing left to do.
  if (row) (void)server_.RemoveClient(row->identity());
  client.client_row.reset();
}

}  // namespace tarnwell::server
