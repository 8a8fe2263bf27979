// A control service for the fuzz targets that touches every byte of every array it is handed, so
// that a decoder passing a pointer with a count that does not fit what it holds shows up under
// AddressSanitizer; answers from a small fixed set of handles.
#pragma once

#include <cstdint>
#include <cstring>

#include "control/control_service.h"

namespace tarnwell::fuzz {

// Each override that takes an array reads or writes all count bytes of it, so AddressSanitizer
// flags a decoder whose pointer holds fewer bytes than the count it passes.
class TouchingService : public control::ControlService {
 public:
  int32_t CtlAddDatastore(int64_t* new_handle, const uint8_t* record, uint32_t count) override {
    *new_handle = 7;
    return read_all(record, count);
  }
  int32_t CtlNextDatastore(int64_t handle, int64_t* next_handle) override {
    *next_handle = handle < 3 ? handle + 1 : 0;
    return 0;
  }
  int32_t CtlGetDatastore(int64_t, uint8_t* record, uint32_t count) override { return fill(record, count); }
  int32_t CtlSetDatastore(int64_t, const uint8_t* record, uint32_t count) override { return read_all(record, count); }
  int32_t CtlEnableDatastore(int64_t, int32_t) override { return 0; }
  // Only handle 1 deletes with 0, so the decoders also see the -1 path.
  int32_t CtlDeleteDatastore(int64_t handle) override { return handle == 1 ? 0 : -1; }
  int32_t CtlLinkDatastoreGroup(int64_t, int32_t, int32_t, const char* group_name) override {
    // strlen reads up to the terminator, so a group name decoded without one inside its buffer
    // shows up under the sanitizer.
    return static_cast<int32_t>(std::strlen(group_name) & 0xff);
  }
  int32_t CtlNextClient(int64_t handle, int64_t* next_handle) override {
    *next_handle = handle < 2 ? handle + 1 : 0;
    return 0;
  }
  int32_t CtlGetClient(int64_t, uint8_t* record, uint32_t count) override { return fill(record, count); }
  int32_t CtlRemoveClient(int64_t) override { return 0; }
  int32_t CtlSetClient(int64_t, const uint8_t* record, uint32_t count) override { return read_all(record, count); }
  int32_t CtlIsClientMounted(int64_t, int64_t, int32_t* answer) override {
    *answer = 1;
    return 0;
  }
  int32_t CtlAddFilter(int64_t, const uint8_t* record, uint32_t count) override { return read_all(record, count); }
  int32_t CtlNextFilter(int64_t, int64_t filter_handle, int64_t* next_handle) override {
    *next_handle = filter_handle < 2 ? filter_handle + 1 : 0;
    return 0;
  }
  int32_t CtlGetFilter(int64_t, int64_t, uint8_t* record, uint32_t count) override { return fill(record, count); }
  int32_t CtlDeleteFilter(int64_t, int64_t) override { return 0; }
  int32_t CtlSetFilter(int64_t, int64_t, const uint8_t* record, uint32_t count) override {
    return read_all(record, count);
  }

 private:
  // Returning the low byte of the sum makes every read feed the result; for example, bytes 200 and
  // 100 sum to 300 and give 44.
  static int32_t read_all(const uint8_t* bytes, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += bytes[i];
    return static_cast<int32_t>(sum & 0xff);
  }
  static int32_t fill(uint8_t* bytes, uint32_t count) {
    // The guard keeps memset from being handed a pointer that may be null when the array is empty.
    if (count != 0) std::memset(bytes, 0x5a, count);
    return 0;
  }
};

}  // namespace tarnwell::fuzz
