// The control interface's procedures over the file server's registry: what tarnweb and tarnctl
// change in the running tarnwelld.
//
// Usage in tarnwelld, as the last step of start-up and the first of the stop:
//   server::RegistryControlService control_service(file_server);
//   control::ControlServer control(control_service);
//   (void)control.start();   // a failure has been printed; the file service runs on without it
//   ... wait for the stop signal ...
//   control.stop();          // before the engine stops and before file_server goes
#pragma once

#include <cstdint>

#include "control/control_service.h"
#include "server/registry/file_server.h"

namespace tarnwell::server {

// A record array whose count is not the record's size is refused with this result, before any
// handle is looked at, and nothing is read or written.
inline constexpr int32_t kBadRecordSize = 87;  // ERROR_INVALID_PARAMETER

// A datastore that could not be made although the store accepted it (out of memory).
inline constexpr int32_t kNoDatastore = 8;  // ERROR_NOT_ENOUGH_MEMORY

// Thread-safe as the registry is: the routines take no lock of their own and hold nothing
// between calls. Handles not listed give -1 (the enumerations of clients and rules end with 0
// instead).
class RegistryControlService : public control::ControlService {
 public:
  explicit RegistryControlService(registry::FileServer& file_server) : server_(file_server) {}

  int32_t CtlAddDatastore(int64_t* new_handle, const uint8_t* record, uint32_t count) override;
  int32_t CtlNextDatastore(int64_t handle, int64_t* next_handle) override;
  int32_t CtlGetDatastore(int64_t handle, uint8_t* record, uint32_t count) override;
  int32_t CtlSetDatastore(int64_t handle, const uint8_t* record, uint32_t count) override;
  int32_t CtlEnableDatastore(int64_t handle, int32_t flag) override;
  int32_t CtlDeleteDatastore(int64_t handle) override;
  int32_t CtlLinkDatastoreGroup(int64_t handle, int32_t first_value, int32_t level,
                                const char* group_name) override;
  int32_t CtlNextClient(int64_t handle, int64_t* next_handle) override;
  int32_t CtlGetClient(int64_t handle, uint8_t* record, uint32_t count) override;
  int32_t CtlRemoveClient(int64_t handle) override;
  int32_t CtlSetClient(int64_t handle, const uint8_t* record, uint32_t count) override;
  int32_t CtlIsClientMounted(int64_t client_handle, int64_t datastore_handle,
                             int32_t* answer) override;
  int32_t CtlAddFilter(int64_t datastore_handle, const uint8_t* record, uint32_t count) override;
  int32_t CtlNextFilter(int64_t datastore_handle, int64_t filter_handle,
                        int64_t* next_handle) override;
  int32_t CtlGetFilter(int64_t datastore_handle, int64_t filter_handle, uint8_t* record,
                       uint32_t count) override;
  int32_t CtlDeleteFilter(int64_t datastore_handle, int64_t filter_handle) override;
  int32_t CtlSetFilter(int64_t datastore_handle, int64_t filter_handle, const uint8_t* record,
                       uint32_t count) override;

 private:
  registry::FileServer& server_;
};

}  // namespace tarnwell::server
