// What the file server offers through the control interface: the 17 procedures, in procedure
// number order, each returning its signed 32-bit result.
#pragma once

#include <cstdint>

namespace tarnwell::control {

// Implemented by tarnwelld over its registry. The control server calls it from many connection
// threads at once, so every method must be thread-safe. Handles are 64-bit identities checked by
// list membership; 0 means "none" (the start of an enumeration, the end of one, or the server-wide
// rules as a datastore argument). Arrays are the whole record: count is what the caller passed
// and the implementation decides what a count other than the record size means. Out values
// start at 0 (and out arrays zeroed), so a procedure that returns without writing them leaves 0.
class ControlService {
 public:
  virtual ~ControlService() = default;

  virtual int32_t CtlAddDatastore(int64_t* new_handle, const uint8_t* record, uint32_t count) = 0;
  virtual int32_t CtlNextDatastore(int64_t handle, int64_t* next_handle) = 0;
  virtual int32_t CtlGetDatastore(int64_t handle, uint8_t* record, uint32_t count) = 0;
  virtual int32_t CtlSetDatastore(int64_t handle, const uint8_t* record, uint32_t count) = 0;
  virtual int32_t CtlEnableDatastore(int64_t handle, int32_t flag) = 0;
  virtual int32_t CtlDeleteDatastore(int64_t handle) = 0;
  virtual int32_t CtlLinkDatastoreGroup(int64_t handle, int32_t first_value, int32_t level,
                                        const char* group_name) = 0;
  virtual int32_t CtlNextClient(int64_t handle, int64_t* next_handle) = 0;
  virtual int32_t CtlGetClient(int64_t handle, uint8_t* record, uint32_t count) = 0;
  virtual int32_t CtlRemoveClient(int64_t handle) = 0;
  virtual int32_t CtlSetClient(int64_t handle, const uint8_t* record, uint32_t count) = 0;
  virtual int32_t CtlIsClientMounted(int64_t client_handle, int64_t datastore_handle,
                                     int32_t* answer) = 0;
  virtual int32_t CtlAddFilter(int64_t datastore_handle, const uint8_t* record,
                               uint32_t count) = 0;
  virtual int32_t CtlNextFilter(int64_t datastore_handle, int64_t filter_handle,
                                int64_t* next_handle) = 0;
  virtual int32_t CtlGetFilter(int64_t datastore_handle, int64_t filter_handle, uint8_t* record,
                               uint32_t count) = 0;
  virtual int32_t CtlDeleteFilter(int64_t datastore_handle, int64_t filter_handle) = 0;
  virtual int32_t CtlSetFilter(int64_t datastore_handle, int64_t filter_handle,
                               const uint8_t* record, uint32_t count) = 0;
};

}  // namespace tarnwell::control
