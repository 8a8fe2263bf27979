// Fuzz target: the DCE/RPC PDU decoders on one whole PDU, and, for what decodes, the encoder
// giving back what was decoded.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "control/pdu.h"
#include "control/rpc_limits.h"

namespace {

using namespace tarnwell::control;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "round trip broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> pdu(data, size);
  PduHeader header;
  if (parse_header(pdu, &header) != HeaderError::kNone) return 0;
  // The decoders are given exactly one PDU, as the stream reader cuts them.
  if (header.frag_length > size) return 0;
  const std::span<const uint8_t> whole = pdu.first(header.frag_length);

  // Each decoder is given the PDUs of its type, as the runtime dispatches them.
  const auto type = static_cast<PduType>(header.type);
  BindPdu bind;
  if (type == PduType::kBind && decode_bind(whole, &bind, kMaxContexts)) {
    expect(bind.contexts.size() <= kMaxContexts, "bind contexts above the limit");
    BindPdu again;
    const auto bytes = encode_bind(header.call_id, bind);
    expect(decode_bind(bytes, &again, kMaxContexts), "bind");
    expect(again.contexts.size() == bind.contexts.size() && again.max_recv_frag == bind.max_recv_frag, "bind fields");
  }
  BindAckPdu ack;
  if (type == PduType::kBindAck && decode_bind_ack(whole, &ack)) {
    BindAckPdu again;
    const auto bytes = encode_bind_ack(header.call_id, ack);
    expect(decode_bind_ack(bytes, &again), "bind_ack");
    expect(again.results.size() == ack.results.size(), "bind_ack results");
  }
  uint16_t reason = 0;
  if (type == PduType::kBindNak) (void)decode_bind_nak(whole, &reason);
  CallFragment call;
  if (type == PduType::kRequest && decode_request(whole, &call)) {
    CallFragment again;
    const auto bytes = encode_request(header.call_id, header.flags & ~kObjectUuid, call);
    expect(decode_request(bytes, &again), "request");
    expect(again.opnum == call.opnum && again.context_id == call.context_id &&
               std::equal(again.stub.begin(), again.stub.end(), call.stub.begin(), call.stub.end()),
           "request fields");
  }
  if (type == PduType::kResponse && decode_response(whole, &call)) {
    CallFragment again;
    const auto bytes = encode_response(header.call_id, header.flags & ~kObjectUuid, call);
    expect(decode_response(bytes, &again), "response");
    expect(std::equal(again.stub.begin(), again.stub.end(), call.stub.begin(), call.stub.end()), "response stub");
  }
  FaultPdu fault;
  if (type == PduType::kFault) (void)decode_fault(whole, &fault);
  return 0;
}
