// Which requests may keep a thread busy for long: those that walk a folder tree, copy folders, or
// move a large block of file data. The engine hands these to a pool of their own so that they do
// not hold up the quick requests of other connections.
#pragma once

#include "server/protocol/message.h"

namespace tarnwell::server {

// Data moved by one Read or Write above which the request counts as long.
inline constexpr uint32_t kLongTransferBytes = 64 * 1024;

// Decided from what arrived only; a short or malformed payload counts as quick (its handler
// refuses it at once).
bool may_take_long(const Request& request);

}  // namespace tarnwell::server
