// Server side of the control interface: parameter decoding and dispatch to the ControlService.
#include "control/control_server.h"

#include <cstdio>
#include <string>
#include <vector>

#include "control/control_interface.h"
#include "control/ndr.h"
#include "platform/home.h"

namespace tarnwell::control {
namespace {

// The source name the start-up failure message has always carried, kept so that administrators'
// notes and scripts that look for it still match.
constexpr const char* kRpcSourceName = "..\\common\\tarnwellvcrpcs";

// The fault reply for any stub that does not decode: it carries no stub bytes, and the service is
// not called for that request.
const CallReply kBadStub{kFaultInvalidBound, {}};

// An in array followed by its count: both must agree, and the bytes must all have arrived.
bool read_in_array(NdrReader& in, std::span<const uint8_t>* bytes, uint32_t* count) {
  // Three checks in wire order. The conformant array comes first: its count, then that many bytes,
  // which must all be present. The separate size parameter comes next and must equal the array
  // length. For example, 1052 bytes followed by 1052 is accepted, while 1052 bytes followed by
  // 1000 becomes kBadStub. The caller passes count, not bytes.size(), to the service, but the two
  // are equal by this point.
  return in.read_conformant_bytes(bytes) && in.read_u32(count) && bytes->size() == *count;
}

// The procedure result goes last in every reply, after any out values written before it. A status
// of 0 means the call completed without a fault, even when the result itself is an error.
CallReply finish(NdrWriter& out, int32_t result) {
  out.write_i32(result);
  return {0, out.take()};
}

}  // namespace

// Each case reads the in parameters in their declared order and then requires at_end(). Only after
// that does it call the service. It then writes the out parameters in order, and finish() appends
// the result. Two procedures with the same parameter shapes share a case and are told apart by
// opnum.
CallReply dispatch_control_call(ControlService& service, uint16_t opnum,
                                std::span<const uint8_t> stub) {
  NdrReader in(stub);
  NdrWriter out;
  // These locals are declared once for all cases and start at 0. An out value that the service
  // leaves unwritten therefore goes back as 0.
  int64_t handle = 0, second = 0, next = 0;
  int32_t flag = 0, level = 0, answer = 0;
  uint32_t count = 0;
  std::span<const uint8_t> bytes;
  std::string text;
  std::vector<uint8_t> record;

  // Out arrays are as long as the caller asks, within the runtime's bound.
  auto read_out_count = [&] {
    // count is the caller's requested size for the out array, and a value above kMaxOutArray is a
    // fault. The record is zero-filled before the service sees it. The reply sends back exactly
    // count bytes, whatever the service wrote.
    if (!in.read_u32(&count) || count > kMaxOutArray) return false;
    record.assign(count, 0);
    return true;
  };

  // The range check comes before the cast, so the switch only sees values that name a ControlOp
  // enumerator.
  if (opnum >= kControlOpCount) return {kFaultOperationRange, {}};
  switch (static_cast<ControlOp>(opnum)) {
    case ControlOp::kAddDatastore: {
      if (!read_in_array(in, &bytes, &count) || !in.at_end()) return kBadStub;
      int32_t result = service.CtlAddDatastore(&next, bytes.data(), count);
      out.write_i64(next);
      return finish(out, result);
    }
    case ControlOp::kNextDatastore:
    case ControlOp::kNextClient: {
      if (!in.read_i64(&handle) || !in.at_end()) return kBadStub;
      int32_t result = opnum == static_cast<uint16_t>(ControlOp::kNextDatastore)
                           ? service.CtlNextDatastore(handle, &next)
                           : service.CtlNextClient(handle, &next);
      out.write_i64(next);
      return finish(out, result);
    }
    case ControlOp::kGetDatastore:
    case ControlOp::kGetClient: {
      if (!in.read_i64(&handle) || !read_out_count() || !in.at_end()) return kBadStub;
      int32_t result = opnum == static_cast<uint16_t>(ControlOp::kGetDatastore)
                           ? service.CtlGetDatastore(handle, record.data(), count)
                           : service.CtlGetClient(handle, record.data(), count);
      // The whole zero-initialised record goes back even when the result reports an error. Bytes
      // the service did not fill arrive as zeros.
      out.write_conformant_bytes(record);
      return finish(out, result);
    }
    case ControlOp::kSetDatastore:
    case ControlOp::kSetClient: {
      if (!in.read_i64(&handle) || !read_in_array(in, &bytes, &count) || !in.at_end())
        return kBadStub;
      int32_t result = opnum == static_cast<uint16_t>(ControlOp::kSetDatastore)
                           ? service.CtlSetDatastore(handle, bytes.data(), count)
                           : service.CtlSetClient(handle, bytes.data(), count);
      return finish(out, result);
    }
    case ControlOp::kEnableDatastore: {
      if (!in.read_i64(&handle) || !in.read_i32(&flag) || !in.at_end()) return kBadStub;
      return finish(out, service.CtlEnableDatastore(handle, flag));
    }
    case ControlOp::kDeleteDatastore:
    case ControlOp::kRemoveClient: {
      if (!in.read_i64(&handle) || !in.at_end()) return kBadStub;
      return finish(out, opnum == static_cast<uint16_t>(ControlOp::kDeleteDatastore)
                             ? service.CtlDeleteDatastore(handle)
                             : service.CtlRemoveClient(handle));
    }
    case ControlOp::kLinkDatastoreGroup: {
      if (!in.read_i64(&handle) || !in.read_i32(&flag) || !in.read_i32(&level) ||
          !in.read_string(&text) || !in.at_end())
        return kBadStub;
      // read_string refuses any zero before the terminator, so c_str() passes the complete name.
      return finish(out, service.CtlLinkDatastoreGroup(handle, flag, level, text.c_str()));
    }
    case ControlOp::kIsClientMounted: {
      if (!in.read_i64(&handle) || !in.read_i64(&second) || !in.at_end()) return kBadStub;
      int32_t result = service.CtlIsClientMounted(handle, second, &answer);
      out.write_i32(answer);
      return finish(out, result);
    }
    case ControlOp::kAddFilter: {
      if (!in.read_i64(&handle) || !read_in_array(in, &bytes, &count) || !in.at_end())
        return kBadStub;
      return finish(out, service.CtlAddFilter(handle, bytes.data(), count));
    }
    case ControlOp::kNextFilter: {
      if (!in.read_i64(&handle) || !in.read_i64(&second) || !in.at_end()) return kBadStub;
      int32_t result = service.CtlNextFilter(handle, second, &next);
      out.write_i64(next);
      return finish(out, result);
    }
    case ControlOp::kGetFilter: {
      if (!in.read_i64(&handle) || !in.read_i64(&second) || !read_out_count() || !in.at_end())
        return kBadStub;
      int32_t result = service.CtlGetFilter(handle, second, record.data(), count);
      out.write_conformant_bytes(record);
      return finish(out, result);
    }
    case ControlOp::kDeleteFilter: {
      if (!in.read_i64(&handle) || !in.read_i64(&second) || !in.at_end()) return kBadStub;
      return finish(out, service.CtlDeleteFilter(handle, second));
    }
    case ControlOp::kSetFilter: {
      if (!in.read_i64(&handle) || !in.read_i64(&second) || !read_in_array(in, &bytes, &count) ||
          !in.at_end())
        return kBadStub;
      return finish(out, service.CtlSetFilter(handle, second, bytes.data(), count));
    }
  }
  // Every enumerator below kControlOpCount returns inside the switch. This line only gives the
  // function a return on every path.
  return {kFaultOperationRange, {}};
}

// The lambda holds service by reference, so calls served after the service is destroyed would use
// a dangling reference.
ControlServer::ControlServer(ControlService& service, RpcServerOptions options)
    : server_(
          kControlInterface,
          [&service](uint16_t opnum, std::span<const uint8_t> stub) {
            return dispatch_control_call(service, opnum, stub);
          },
          options) {}

int ControlServer::start(const std::filesystem::path& path) {
  // An empty path selects the platform's default control socket.
  StartFailure failure = server_.start(path.empty() ? platform::control_socket_path() : path);
  if (failure.error != 0) {
    // The message uses the fixed source name together with the line reported in failure. The flush
    // makes the message appear at once even when stdout is buffered.
    std::printf("RPC Err: %d\nfile = %s, line=%d.\n", failure.error, kRpcSourceName,
                failure.line);
    std::fflush(stdout);
  }
  return failure.error;
}

}  // namespace tarnwell::control
