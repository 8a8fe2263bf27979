// Start-up loading: the server configuration, every datastore and every IP filter rule from the
// store into the registry.
#pragma once

#include "server/registry/file_server.h"
#include "store/rostery.h"

namespace tarnwell::registry {

// Presets config (all interfaces, port 6260) and loads it; then adds each stored datastore with
// its own rules, then the server-wide rules. A configuration or a datastore that cannot be read is
// logged and passed over; a failing list of datastores ends the loading (the server-wide rules
// are then not loaded) with the store's result. Otherwise 0.
int load_configuration(FileServer& server, ServerConfig& config);

}  // namespace tarnwell::registry
