// Start-up loading of the configuration, the datastores and the IP filter rules.
#include "server/registry/load_configuration.h"

#include <algorithm>
#include <vector>

#include "eventlog/scrivlet.h"

namespace tarnwell::registry {

namespace {
constexpr uint16_t kDefaultPort = 6260;
}  // namespace

int load_configuration(FileServer& server, ServerConfig& config) {
  config = ServerConfig{};
  config.address = 0;
  config.port = kDefaultPort;
  if (int result = LoadServerConfig(&config); result != 0) {
    // The preset, or whatever the store filled in before it failed, stays in use.
    SysLog("", 2, "loading server configuration, Error %x", static_cast<unsigned>(result));
  }

  unsigned bytes = 0;
  int result = GetNFSTargets(nullptr, 0, &bytes);
  if (result != 0 && result != ROSTERY_MORE_DATA) return result;
  if (result == ROSTERY_MORE_DATA && bytes > 0) {
    std::vector<int32_t> ids((bytes + sizeof(int32_t) - 1) / sizeof(int32_t));
    unsigned size = bytes;
    result = GetNFSTargets(ids.data(), size, &bytes);
    if (result != 0) return result;
    size_t count = std::min<size_t>(bytes, size) / sizeof(int32_t);
    for (size_t i = 0; i < count; ++i) {
      DatastoreRecord record{};
      record.id = ids[i];
      if (int loaded = LoadNFSTarget(&record); loaded != 0) {
        SysLog("", 2, "Can't load target from config file, error code %x", static_cast<unsigned>(loaded));
        continue;
      }
      if (auto datastore = server.AddDatastore(record, true)) (void)datastore->LoadFilters();
    }
  }
  (void)server.LoadFilters();
  return 0;
}

}  // namespace tarnwell::registry
