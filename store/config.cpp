// The stored server configuration: one 532-byte record.
#include <sqlite3.h>

#include <cstring>

#include "store/connection.h"
#include "store/rostery.h"
#include "store/sqlite.h"
#include "store/text.h"

using namespace tarnwell::store;

extern "C" int LoadServerConfig(ServerConfig* config) {
  if (config == nullptr) return ROSTERY_ERR_INVALID;
  ServerConfig loaded;
  int result = with_store(Access::kRead, [&](sqlite3* db) {
    Statement statement(db, "SELECT record FROM server_config WHERE id = 1");
    int step = statement.step();
    if (step != SQLITE_ROW) return step == SQLITE_DONE ? ROSTERY_ERR_NOT_FOUND : translate(step);
    auto blob = statement.column_blob(0);
    if (blob.size() != sizeof loaded) return ROSTERY_ERR_STORE;
    std::memcpy(&loaded, blob.data(), sizeof loaded);
    return 0;
  });
  if (result == 0) *config = loaded;
  return result;
}

extern "C" int SaveServerConfig(const ServerConfig* config) {
  // The web service compares the administrator's name and password as zero-terminated text.
  if (config == nullptr || !terminated(config->admin_name, sizeof config->admin_name) ||
      !terminated(config->admin_password, sizeof config->admin_password)) {
    return ROSTERY_ERR_INVALID;
  }
  return with_store(Access::kWrite, [&](sqlite3* db) {
    Statement statement(db, "INSERT OR REPLACE INTO server_config(id, record) VALUES(1, ?1)");
    statement.bind_blob(1, {reinterpret_cast<const uint8_t*>(config), sizeof *config});
    return translate(statement.run());
  });
}
