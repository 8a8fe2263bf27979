// The stored server configuration: one 532-byte record.
#include <sqlite3.h>

#include <cstring>

#include "store/connection.h"
#include "store/load_record.h"
#include "store/rostery.h"
#include "store/sqlite.h"
#include "store/text.h"

using namespace tarnwell::store;

extern "C" int LoadServerConfig(ServerConfig* config) {
  return load_blob("SELECT record FROM server_config WHERE id = 1", nullptr, config);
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
