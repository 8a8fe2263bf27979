// The one place where request handlers join the dispatch table: each family of requests adds its
// install call here.
#include "server/protocol/handlers.h"

namespace tarnwell::server {

void install_handlers(Dispatcher& dispatcher) {
  (void)dispatcher;
}

}  // namespace tarnwell::server
