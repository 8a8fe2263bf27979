// The process's one connection to the store file, and the way every store call runs on it.
#pragma once

#include <sqlite3.h>

#include <functional>

namespace tarnwell::store {

enum class Access {
  kRead,   // a deferred transaction: one consistent picture for the reads of one call
  kWrite,  // an immediate transaction, committed when the body returns 0, else rolled back
};

// Runs body(db) under the store's lock, on a connection to the file that ROSTERY_DB / the home
// name right now (opened, and created with its schema, on first use or when the path changed).
// Returns body's result, or the store's error when the file cannot be opened or the transaction
// cannot begin or commit. Never lets an exception out.
[[nodiscard]] int with_store(Access access, const std::function<int(sqlite3*)>& body);

}  // namespace tarnwell::store
