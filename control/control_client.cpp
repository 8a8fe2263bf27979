// Client stubs of the control interface: parameter encoding, reply decoding, and the binding
// that lends each call a connection.
#include "control/control_client.h"

#include <algorithm>
#include <cstring>

#include "control/ndr.h"
#include "platform/home.h"

namespace tarnwell::control {
namespace {

// Idle connections kept between calls; tarnweb makes its calls from one thread, so one would do.
constexpr size_t kKeptConnections = 4;

std::mutex g_process_mutex;                       // guards g_process
// Shared, so replacing it in bind_process does not destroy a binding that a stub is still using.
std::shared_ptr<ControlBinding> g_process;

// One call: encode with `encode`, run it, decode the reply with `decode`, which reads the out
// values and the result. Out values are written only by decode, after the whole reply checked.
template <typename Encode, typename Decode>
int32_t invoke(ControlBinding& binding, ControlOp op, Encode encode, Decode decode) {
  // Any exception from encoding, the call or decoding is mapped to kCtlServerUnavailable rather
  // than leaving invoke.
  try {
    NdrWriter out;
    encode(out);
    std::vector<uint8_t> reply;
    uint32_t fault = 0;
    // fault is filled in by the call but not examined here; any status other than kOk or
    // kUnavailable maps to kCtlCallFailed.
    CallStatus status = binding.call(static_cast<uint16_t>(op), out.data(), &reply, &fault);
    if (status == CallStatus::kUnavailable) return kCtlServerUnavailable;
    if (status != CallStatus::kOk) return kCtlCallFailed;
    NdrReader in(reply);
    int32_t result = 0;
    // A reply that decode rejects, whether short, malformed or with bytes left over, gives
    // kCtlCallFailed instead of the server's result.
    if (!decode(in, &result)) return kCtlCallFailed;
    return result;
  } catch (...) {
    return kCtlServerUnavailable;
  }
}

// A null pointer becomes an empty span; the callers have already refused null with a nonzero
// count.
std::span<const uint8_t> view(const uint8_t* data, uint32_t count) {
  return data != nullptr ? std::span<const uint8_t>(data, count) : std::span<const uint8_t>();
}

// Enumeration step: sends the handles in the order listed and reads back the next handle, then the
// result. *next_handle is cleared first and set from the decoded local afterwards.
int32_t next_call(ControlBinding& binding, ControlOp op, std::initializer_list<int64_t> handles,
                  int64_t* next_handle) {
  if (next_handle != nullptr) *next_handle = 0;
  int64_t next = 0;
  int32_t result = invoke(
      binding, op,
      [&](NdrWriter& out) {
        for (int64_t h : handles) out.write_i64(h);
      },
      [&](NdrReader& in, int32_t* r) {
        return in.read_i64(&next) && in.read_i32(r) && in.at_end();
      });
  if (next_handle != nullptr) *next_handle = next;
  return result;
}

// Reads a record into a caller buffer of count bytes; the buffer is written only when the reply
// holds exactly count bytes and nothing follows the result.
int32_t get_call(ControlBinding& binding, ControlOp op, std::initializer_list<int64_t> handles,
                 uint8_t* record, uint32_t count) {
  // Null with a nonzero count is refused before anything is sent.
  if (record == nullptr && count != 0) return kCtlCallFailed;
  return invoke(
      binding, op,
      [&](NdrWriter& out) {
        for (int64_t h : handles) out.write_i64(h);
        out.write_u32(count);
      },
      [&](NdrReader& in, int32_t* r) {
        std::span<const uint8_t> bytes;
        if (!in.read_conformant_bytes(&bytes) || bytes.size() != count || !in.read_i32(r) ||
            !in.at_end())
          return false;
        // The copy is skipped for an empty record, where record may be null.
        if (count != 0) std::memcpy(record, bytes.data(), count);
        return true;
      });
}

// Procedures whose only output is the result.
template <typename Encode>
int32_t plain_call(ControlBinding& binding, ControlOp op, Encode encode) {
  // The reply must be just the 32-bit result, with nothing after it.
  return invoke(binding, op, encode,
                [](NdrReader& in, int32_t* r) { return in.read_i32(r) && in.at_end(); });
}

// Sends the handles, then the record as a conformant byte array followed by its count again.
int32_t set_call(ControlBinding& binding, ControlOp op, std::initializer_list<int64_t> handles,
                 const uint8_t* record, uint32_t count) {
  if (record == nullptr && count != 0) return kCtlCallFailed;
  return plain_call(binding, op, [&](NdrWriter& out) {
    for (int64_t h : handles) out.write_i64(h);
    out.write_conformant_bytes(view(record, count));
    out.write_u32(count);
  });
}

}  // namespace

ControlBinding::ControlBinding(std::filesystem::path socket_path, RpcClientOptions options)
    : socket_path_(std::move(socket_path)), options_(options) {}

// Made lazily under g_process_mutex, so concurrent first calls share one binding.
std::shared_ptr<ControlBinding> ControlBinding::process() {
  std::lock_guard lock(g_process_mutex);
  if (!g_process) g_process = std::make_shared<ControlBinding>(platform::control_socket_path());
  return g_process;
}

void ControlBinding::bind_process(const std::filesystem::path& socket_path) {
  // Built before the lock is taken; the old binding lives on while any caller still holds it.
  auto binding = std::make_shared<ControlBinding>(socket_path);
  std::lock_guard lock(g_process_mutex);
  g_process = std::move(binding);
}

// Borrows an idle connection or makes a new one, runs the call without holding mutex_, so callers
// do not serialise, and afterwards keeps the connection only if it is still connected and fewer
// than kKeptConnections are idle; otherwise it is destroyed here.
CallStatus ControlBinding::call(uint16_t opnum, std::span<const uint8_t> stub,
                                std::vector<uint8_t>* reply, uint32_t* fault) {
  std::unique_ptr<RpcClient> client;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!client) client = std::make_unique<RpcClient>(socket_path_, kControlInterface, options_);
  CallStatus status = client->call(opnum, stub, reply, fault);
  if (client->connected()) {
    std::lock_guard lock(mutex_);
    // Example: with 4 already idle, a fifth finished connection is dropped.
    if (idle_.size() < kKeptConnections) idle_.push_back(std::move(client));
  }
  return status;
}

// Sends the record as a conformant array and its count, and reads back the new handle before the
// result; the handle is decoded into a local and copied out after the call.
int32_t ControlClient::CtlAddDatastore(int64_t* new_handle, const uint8_t* record,
                                       uint32_t count) {
  if (new_handle != nullptr) *new_handle = 0;
  if (record == nullptr && count != 0) return kCtlCallFailed;
  int64_t handle = 0;
  int32_t result = invoke(
      *binding_, ControlOp::kAddDatastore,
      [&](NdrWriter& out) {
        out.write_conformant_bytes(view(record, count));
        out.write_u32(count);
      },
      [&](NdrReader& in, int32_t* r) {
        return in.read_i64(&handle) && in.read_i32(r) && in.at_end();
      });
  if (new_handle != nullptr) *new_handle = handle;
  return result;
}

int32_t ControlClient::CtlNextDatastore(int64_t handle, int64_t* next_handle) {
  return next_call(*binding_, ControlOp::kNextDatastore, {handle}, next_handle);
}

int32_t ControlClient::CtlGetDatastore(int64_t handle, uint8_t* record, uint32_t count) {
  return get_call(*binding_, ControlOp::kGetDatastore, {handle}, record, count);
}

int32_t ControlClient::CtlSetDatastore(int64_t handle, const uint8_t* record, uint32_t count) {
  return set_call(*binding_, ControlOp::kSetDatastore, {handle}, record, count);
}

int32_t ControlClient::CtlEnableDatastore(int64_t handle, int32_t flag) {
  return plain_call(*binding_, ControlOp::kEnableDatastore, [&](NdrWriter& out) {
    out.write_i64(handle);
    out.write_i32(flag);
  });
}

int32_t ControlClient::CtlDeleteDatastore(int64_t handle) {
  return plain_call(*binding_, ControlOp::kDeleteDatastore,
                    [&](NdrWriter& out) { out.write_i64(handle); });
}

// A null group_name is refused before anything is sent; otherwise it goes as a string after the
// two 32-bit values.
int32_t ControlClient::CtlLinkDatastoreGroup(int64_t handle, int32_t first_value, int32_t level,
                                             const char* group_name) {
  if (group_name == nullptr) return kCtlCallFailed;
  return plain_call(*binding_, ControlOp::kLinkDatastoreGroup, [&](NdrWriter& out) {
    out.write_i64(handle);
    out.write_i32(first_value);
    out.write_i32(level);
    out.write_string(group_name);
  });
}

int32_t ControlClient::CtlNextClient(int64_t handle, int64_t* next_handle) {
  return next_call(*binding_, ControlOp::kNextClient, {handle}, next_handle);
}

int32_t ControlClient::CtlGetClient(int64_t handle, uint8_t* record, uint32_t count) {
  return get_call(*binding_, ControlOp::kGetClient, {handle}, record, count);
}

int32_t ControlClient::CtlRemoveClient(int64_t handle) {
  return plain_call(*binding_, ControlOp::kRemoveClient,
                    [&](NdrWriter& out) { out.write_i64(handle); });
}

int32_t ControlClient::CtlSetClient(int64_t handle, const uint8_t* record, uint32_t count) {
  return set_call(*binding_, ControlOp::kSetClient, {handle}, record, count);
}

// The answer is decoded into a local and copied to *answer after the call, whatever the result.
int32_t ControlClient::CtlIsClientMounted(int64_t client_handle, int64_t datastore_handle,
                                          int32_t* answer) {
  if (answer != nullptr) *answer = 0;
  int32_t value = 0;
  int32_t result = invoke(
      *binding_, ControlOp::kIsClientMounted,
      [&](NdrWriter& out) {
        out.write_i64(client_handle);
        out.write_i64(datastore_handle);
      },
      [&](NdrReader& in, int32_t* r) {
        return in.read_i32(&value) && in.read_i32(r) && in.at_end();
      });
  if (answer != nullptr) *answer = value;
  return result;
}

// Adding a filter uses the set shape: the datastore handle, then the record; no new handle comes
// back.
int32_t ControlClient::CtlAddFilter(int64_t datastore_handle, const uint8_t* record,
                                    uint32_t count) {
  return set_call(*binding_, ControlOp::kAddFilter, {datastore_handle}, record, count);
}

// Filters are enumerated within one datastore: both handles are sent, datastore first.
int32_t ControlClient::CtlNextFilter(int64_t datastore_handle, int64_t filter_handle,
                                     int64_t* next_handle) {
  return next_call(*binding_, ControlOp::kNextFilter, {datastore_handle, filter_handle},
                   next_handle);
}

int32_t ControlClient::CtlGetFilter(int64_t datastore_handle, int64_t filter_handle,
                                    uint8_t* record, uint32_t count) {
  return get_call(*binding_, ControlOp::kGetFilter, {datastore_handle, filter_handle}, record,
                  count);
}

int32_t ControlClient::CtlDeleteFilter(int64_t datastore_handle, int64_t filter_handle) {
  return plain_call(*binding_, ControlOp::kDeleteFilter, [&](NdrWriter& out) {
    out.write_i64(datastore_handle);
    out.write_i64(filter_handle);
  });
}

int32_t ControlClient::CtlSetFilter(int64_t datastore_handle, int64_t filter_handle,
                                    const uint8_t* record, uint32_t count) {
  return set_call(*binding_, ControlOp::kSetFilter, {datastore_handle, filter_handle}, record,
                  count);
}

// Each expansion defines a free function of the same name that builds a ControlClient over the
// binding current at that moment, so bind_process takes effect from the next call on.
#define TARNWELL_PROCESS_STUB(name, params, args) \
  int32_t name params { return ControlClient(ControlBinding::process()).name args; }

TARNWELL_PROCESS_STUB(CtlAddDatastore, (int64_t* h, const uint8_t* r, uint32_t c), (h, r, c))
TARNWELL_PROCESS_STUB(CtlNextDatastore, (int64_t h, int64_t* n), (h, n))
TARNWELL_PROCESS_STUB(CtlGetDatastore, (int64_t h, uint8_t* r, uint32_t c), (h, r, c))
TARNWELL_PROCESS_STUB(CtlSetDatastore, (int64_t h, const uint8_t* r, uint32_t c), (h, r, c))
TARNWELL_PROCESS_STUB(CtlEnableDatastore, (int64_t h, int32_t f), (h, f))
TARNWELL_PROCESS_STUB(CtlDeleteDatastore, (int64_t h), (h))
TARNWELL_PROCESS_STUB(CtlLinkDatastoreGroup, (int64_t h, int32_t f, int32_t l, const char* g),
                      (h, f, l, g))
TARNWELL_PROCESS_STUB(CtlNextClient, (int64_t h, int64_t* n), (h, n))
TARNWELL_PROCESS_STUB(CtlGetClient, (int64_t h, uint8_t* r, uint32_t c), (h, r, c))
TARNWELL_PROCESS_STUB(CtlRemoveClient, (int64_t h), (h))
TARNWELL_PROCESS_STUB(CtlSetClient, (int64_t h, const uint8_t* r, uint32_t c), (h, r, c))
TARNWELL_PROCESS_STUB(CtlIsClientMounted, (int64_t c, int64_t d, int32_t* a), (c, d, a))
TARNWELL_PROCESS_STUB(CtlAddFilter, (int64_t d, const uint8_t* r, uint32_t c), (d, r, c))
TARNWELL_PROCESS_STUB(CtlNextFilter, (int64_t d, int64_t f, int64_t* n), (d, f, n))
TARNWELL_PROCESS_STUB(CtlGetFilter, (int64_t d, int64_t f, uint8_t* r, uint32_t c), (d, f, r, c))
TARNWELL_PROCESS_STUB(CtlDeleteFilter, (int64_t d, int64_t f), (d, f))
TARNWELL_PROCESS_STUB(CtlSetFilter, (int64_t d, int64_t f, const uint8_t* r, uint32_t c),
                      (d, f, r, c))

#undef TARNWELL_PROCESS_STUB

}  // namespace tarnwell::control
