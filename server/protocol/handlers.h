// The one place where request handlers join the dispatch table.
#pragma once

#include "server/protocol/dispatcher.h"

namespace tarnwell::server {

// Installs every request handler the server has. Types without a handler answer status 1.
void install_handlers(Dispatcher& dispatcher);

}  // namespace tarnwell::server
