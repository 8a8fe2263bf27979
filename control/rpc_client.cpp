// Client side of the control RPC runtime: connect, bind, fragment requests, reassemble replies.
#include "control/rpc_client.h"

#include <algorithm>

#include "control/pdu_stream.h"

namespace tarnwell::control {
namespace {

// The one presentation context offered in every bind and named in every request.
constexpr uint16_t kContextId = 0;

}  // namespace

RpcClient::RpcClient(std::filesystem::path path, const SyntaxId& interface_id,
                     RpcClientOptions options)
    : path_(std::move(path)), interface_id_(interface_id), options_(options) {}

// The old socket is dropped first, so any failure leaves the client disconnected. The new socket
// is kept only after a bind_ack that accepts NDR. The bind uses up a call id of its own.
CallStatus RpcClient::connect_and_bind(Deadline deadline) {
  socket_.reset();
  UnixSocket socket;
  if (connect_unix_socket(path_, deadline, &socket) != 0) return CallStatus::kUnavailable;

  BindPdu bind;
  bind.max_xmit_frag = options_.max_fragment;
  bind.max_recv_frag = options_.max_fragment;
  bind.contexts.push_back({kContextId, interface_id_, {kNdrTransferSyntax}});
  uint32_t call_id = next_call_id_++;
  if (!write_pdus(socket.fd(), {encode_bind(call_id, bind)}, deadline))
    return CallStatus::kUnavailable;

  std::vector<uint8_t> pdu;
  PduHeader header;
  // The server has not agreed a fragment size yet, so the reply is read against the runtime-wide
  // maximum. No cancel descriptor: only the deadline ends the wait.
  ReadStatus status = read_pdu(socket.fd(), kMaxFragmentSize, deadline, -1, &pdu, &header);
  if (status != ReadStatus::kOk) return CallStatus::kUnavailable;
  // A refused bind counts as no server, not as a malformed answer.
  if (header.type == static_cast<uint8_t>(PduType::kBindNak)) return CallStatus::kUnavailable;
  BindAckPdu ack;
  // Only the first result is looked at, since exactly one context was offered.
  if (header.type != static_cast<uint8_t>(PduType::kBindAck) || header.call_id != call_id ||
      !decode_bind_ack(pdu, &ack) || ack.results.empty() ||
      ack.results[0].result != kContextAccepted ||
      ack.results[0].transfer_syntax != kNdrTransferSyntax ||
      ack.max_recv_frag < kMinFragmentSize)
    return CallStatus::kProtocolError;
  // Example: the server accepts 5840 and we proposed 4096, so we send fragments of at most 4096.
  // Anything under kMinFragmentSize was refused above.
  max_send_ = std::min<size_t>(ack.max_recv_frag, options_.max_fragment);
  socket_ = std::move(socket);
  return CallStatus::kOk;
}

// Appends response fragments until one carries the last-fragment flag. The first fragment must
// have the first-fragment flag and no later one may. A fault ends the call at once, with its
// status in *fault.
CallStatus RpcClient::receive_reply(uint32_t call_id, Deadline deadline,
                                    std::vector<uint8_t>* reply, uint32_t* fault) {
  reply->clear();
  bool first = true;
  std::vector<uint8_t> pdu;
  PduHeader header;
  for (;;) {
    ReadStatus status = read_pdu(socket_.fd(), options_.max_fragment, deadline, -1, &pdu, &header);
    if (status != ReadStatus::kOk) {
      return status == ReadStatus::kClosed || status == ReadStatus::kTruncated
                 ? CallStatus::kUnavailable
                 : CallStatus::kProtocolError;
    }
    // A protocol error from the server may carry call id 0 when it could not read ours.
    if (header.type == static_cast<uint8_t>(PduType::kFault)) {
      FaultPdu decoded;
      if (!decode_fault(pdu, &decoded)) return CallStatus::kProtocolError;
      *fault = decoded.status;
      return CallStatus::kFault;
    }
    if (header.type == static_cast<uint8_t>(PduType::kBindNak)) return CallStatus::kUnavailable;
    CallFragment fragment;
    if (header.type != static_cast<uint8_t>(PduType::kResponse) || header.call_id != call_id ||
        !decode_response(pdu, &fragment) || first != ((header.flags & kFirstFragment) != 0))
      return CallStatus::kProtocolError;
    // Checked before appending, so the reassembled reply never exceeds kMaxStubSize.
    if (reply->size() + fragment.stub.size() > kMaxStubSize) return CallStatus::kProtocolError;
    // alloc_hint comes from the server and is only a hint; the clamp stops a large one from
    // reserving more than the cap.
    if (first) reply->reserve(std::min<size_t>(fragment.alloc_hint, kMaxStubSize));
    reply->insert(reply->end(), fragment.stub.begin(), fragment.stub.end());
    first = false;
    if ((header.flags & kLastFragment) != 0) return CallStatus::kOk;
  }
}

// Everything runs inside try so that the noexcept promise holds; any exception drops the
// connection and reports kUnavailable.
CallStatus RpcClient::call(uint16_t opnum, std::span<const uint8_t> stub,
                           std::vector<uint8_t>* reply, uint32_t* fault) noexcept {
  try {
    *fault = 0;
    if (stub.size() > kMaxStubSize) return CallStatus::kProtocolError;
    // One deadline covers connect, bind, send and reply together.
    Deadline deadline = Clock::now() + options_.timeout;
    // Something to read between calls means the server closed (or broke) the connection; one
    // idle for nearly the server's idle limit is about to be closed. Neither is worth a try.
    if (socket_.valid() && (readable_now(socket_.fd()) ||
                            Clock::now() - last_used_ > kIdleTimeout - std::chrono::seconds(30)))
      socket_.reset();
    // Only a connection that was already open before this call may be retried, because only it can
    // have gone stale unnoticed.
    bool reused = socket_.valid();
    if (!reused) {
      CallStatus bound = connect_and_bind(deadline);
      if (bound != CallStatus::kOk) return bound;
    }
    // Unsigned, so the counter wraps to 0 after 4294967295 rather than overflowing.
    uint32_t call_id = next_call_id_++;
    auto fragments = fragment_request(call_id, kContextId, opnum, stub, max_send_);
    if (!write_pdus(socket_.fd(), fragments, deadline)) {
      socket_.reset();
      // The server only runs a call once its last fragment is in, so a failed send never ran it.
      if (!reused) return CallStatus::kUnavailable;
      CallStatus bound = connect_and_bind(deadline);
      if (bound != CallStatus::kOk) return bound;
      // The rebind used up an id, so the request is rebuilt with a fresh one.
      call_id = next_call_id_++;
      fragments = fragment_request(call_id, kContextId, opnum, stub, max_send_);
      if (!write_pdus(socket_.fd(), fragments, deadline)) {
        socket_.reset();
        return CallStatus::kUnavailable;
      }
    }
    CallStatus status = receive_reply(call_id, deadline, reply, fault);
    // A fault is a complete exchange, so the connection stays usable; any other status leaves its
    // state unknown and it is dropped. last_used_ feeds the idle check at the next call.
    if (status == CallStatus::kOk || status == CallStatus::kFault) {
      last_used_ = Clock::now();
    } else {
      socket_.reset();
    }
    return status;
  } catch (...) {
    socket_.reset();
    return CallStatus::kUnavailable;
  }
}

}  // namespace tarnwell::control
