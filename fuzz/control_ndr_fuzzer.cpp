// Fuzz target: the NDR decoding of every control procedure's parameters and the encoding of its
// answer. Input: the procedure number (one byte, beyond the 17 too), then the stub.
#include <cstdint>
#include <cstdlib>

#include "control/control_server.h"
#include "control/rpc_limits.h"
#include "fuzz/control_service_stub.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwell;
  static fuzz::TouchingService service;
  fuzz::InputReader in(data, size);
  const uint16_t opnum = in.u8();
  const control::CallReply reply = control::dispatch_control_call(service, opnum, in.rest());
  // A refused call answers with a fault only; an answer never exceeds what the runtime sends.
  if (reply.fault != 0 && !reply.stub.empty()) std::abort();
  if (reply.stub.size() > control::kMaxStubSize) std::abort();
  return 0;
}
