// The one place where request handlers join the dispatch table: each family of requests adds its
// install call here.
#include "server/protocol/handlers.h"

#include "server/files/directory_handlers.h"
#include "server/files/file_handlers.h"
#include "server/session/session_handlers.h"

namespace tarnwell::server {

void install_handlers(Dispatcher& dispatcher) {
  install_session_handlers(dispatcher);
  files::install_file_handlers(dispatcher);
  files::install_directory_handlers(dispatcher);
}

}  // namespace tarnwell::server
