// The client side of the control interface in tarnweb and tarnctl: the process-wide
// ControlBinding and one stub per procedure, with the procedure's name and parameters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "control/control_interface.h"
#include "control/rpc_client.h"

namespace tarnwell::control {

// A binding to the control socket. It does not contact the server until the first call, so a
// program starts whether or not tarnwelld runs. Thread-safe: each call gets a connection of its
// own (a kept idle one, or a new one), so concurrent callers do not wait for each other.
class ControlBinding {
 public:
  explicit ControlBinding(std::filesystem::path socket_path, RpcClientOptions options = {});

  // The binding the stubs use. Made on first use for platform::control_socket_path().
  static std::shared_ptr<ControlBinding> process();
  // Points the stubs at another socket (tarnweb at start-up, tests with a home of their own).
  static void bind_process(const std::filesystem::path& socket_path);

  // One call; see RpcClient::call.
  [[nodiscard]] CallStatus call(uint16_t opnum, std::span<const uint8_t> stub,
                                std::vector<uint8_t>* reply, uint32_t* fault);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  const std::filesystem::path socket_path_;
  const RpcClientOptions options_;
  std::mutex mutex_;                                // guards idle_
  std::vector<std::unique_ptr<RpcClient>> idle_;  // connections between calls, a few at most
};

// The stubs, over a given binding. Each returns the procedure's result, or kCtlServerUnavailable
// / kCtlCallFailed when the call did not complete (out values are then 0; out arrays untouched).
// Never throws, never waits longer than the call time-out.
class ControlClient {
 public:
  explicit ControlClient(std::shared_ptr<ControlBinding> binding) : binding_(std::move(binding)) {}

  int32_t CtlAddDatastore(int64_t* new_handle, const uint8_t* record, uint32_t count);
  int32_t CtlNextDatastore(int64_t handle, int64_t* next_handle);
  int32_t CtlGetDatastore(int64_t handle, uint8_t* record, uint32_t count);
  int32_t CtlSetDatastore(int64_t handle, const uint8_t* record, uint32_t count);
  int32_t CtlEnableDatastore(int64_t handle, int32_t flag);
  int32_t CtlDeleteDatastore(int64_t handle);
  int32_t CtlLinkDatastoreGroup(int64_t handle, int32_t first_value, int32_t level,
                                const char* group_name);
  int32_t CtlNextClient(int64_t handle, int64_t* next_handle);
  int32_t CtlGetClient(int64_t handle, uint8_t* record, uint32_t count);
  int32_t CtlRemoveClient(int64_t handle);
  int32_t CtlSetClient(int64_t handle, const uint8_t* record, uint32_t count);
  int32_t CtlIsClientMounted(int64_t client_handle, int64_t datastore_handle, int32_t* answer);
  int32_t CtlAddFilter(int64_t datastore_handle, const uint8_t* record, uint32_t count);
  int32_t CtlNextFilter(int64_t datastore_handle, int64_t filter_handle, int64_t* next_handle);
  int32_t CtlGetFilter(int64_t datastore_handle, int64_t filter_handle, uint8_t* record,
                       uint32_t count);
  int32_t CtlDeleteFilter(int64_t datastore_handle, int64_t filter_handle);
  int32_t CtlSetFilter(int64_t datastore_handle, int64_t filter_handle, const uint8_t* record,
                       uint32_t count);

 private:
  std::shared_ptr<ControlBinding> binding_;
};

// The stubs over the process-wide binding: what tarnweb's pages call.
int32_t CtlAddDatastore(int64_t* new_handle, const uint8_t* record, uint32_t count);
int32_t CtlNextDatastore(int64_t handle, int64_t* next_handle);
int32_t CtlGetDatastore(int64_t handle, uint8_t* record, uint32_t count);
int32_t CtlSetDatastore(int64_t handle, const uint8_t* record, uint32_t count);
int32_t CtlEnableDatastore(int64_t handle, int32_t flag);
int32_t CtlDeleteDatastore(int64_t handle);
int32_t CtlLinkDatastoreGroup(int64_t handle, int32_t first_value, int32_t level,
                              const char* group_name);
int32_t CtlNextClient(int64_t handle, int64_t* next_handle);
int32_t CtlGetClient(int64_t handle, uint8_t* record, uint32_t count);
int32_t CtlRemoveClient(int64_t handle);
int32_t CtlSetClient(int64_t handle, const uint8_t* record, uint32_t count);
int32_t CtlIsClientMounted(int64_t client_handle, int64_t datastore_handle, int32_t* answer);
int32_t CtlAddFilter(int64_t datastore_handle, const uint8_t* record, uint32_t count);
int32_t CtlNextFilter(int64_t datastore_handle, int64_t filter_handle, int64_t* next_handle);
int32_t CtlGetFilter(int64_t datastore_handle, int64_t filter_handle, uint8_t* record,
                     uint32_t count);
int32_t CtlDeleteFilter(int64_t datastore_handle, int64_t filter_handle);
int32_t CtlSetFilter(int64_t datastore_handle, int64_t filter_handle, const uint8_t* record,
                     uint32_t count);

}  // namespace tarnwell::control
