// The store file's settings and tables, created on first use.
#pragma once

#include <sqlite3.h>

namespace tarnwell::store {

// Sets the connection up (busy timeout, WAL, foreign keys) and creates the schema and the
// preset server configuration when the file is new. Returns a store result.
[[nodiscard]] int prepare_file(sqlite3* db);

}  // namespace tarnwell::store
