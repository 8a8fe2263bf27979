// The requests that need no mounted datastore: login (1), list datastores (3), mount (4) and
// list users (49).
#pragma once

#include "server/protocol/dispatcher.h"

namespace tarnwell::server {

// Installs the four handlers and makes the dispatcher serve datastore requests only for handles
// this connection has mounted successfully.
void install_session_handlers(Dispatcher& dispatcher);

// The handlers themselves, for tests that drive them in-process.
std::optional<Message> handle_login(HandlerContext& context);
std::optional<Message> handle_list_datastores(HandlerContext& context);
std::optional<Message> handle_list_users(HandlerContext& context);
std::optional<Message> handle_mount(HandlerContext& context);

}  // namespace tarnwell::server
