// Server side of the control RPC runtime: bind, request reassembly, dispatch and replies.
#include "control/rpc_server.h"

#include <algorithm>
#include <cerrno>

#include "control/pdu_stream.h"

namespace tarnwell::control {
namespace {

// Listen backlog handed to listen_unix_socket.
constexpr int kBacklog = 16;

// Sends one PDU with its own time limit counted from now, and watches the cancel descriptor so
// stop() can cut a stalled send short.
void send_pdu(int fd, const std::vector<uint8_t>& pdu, int cancel_fd) {
  // The connection is closed or continues either way; a failed send shows on the next read.
  [[maybe_unused]] bool sent = write_pdus(fd, {pdu}, Clock::now() + kPduTimeout, cancel_fd);
}

}  // namespace

RpcServer::RpcServer(const SyntaxId& interface_id, CallHandler handler, RpcServerOptions options)
    : interface_id_(interface_id), handler_(std::move(handler)), options_(options) {}

RpcServer::~RpcServer() { stop(); }

// Checks run in order: already running, no stop event, then the listen. If the accept thread
// cannot be created, the listener and socket file are undone before returning. Each failure
// carries __LINE__ of its check.
StartFailure RpcServer::start(const std::filesystem::path& path) {
  if (running()) return {EALREADY, __LINE__};
  if (!stop_event_.valid()) return {EMFILE, __LINE__};
  ListenResult listening = listen_unix_socket(path, kBacklog);
  if (listening.error != 0) return {listening.error, listening.line};
  // Kept so that stop() can hand remove_socket_file the same path and inode.
  path_ = path;
  inode_ = listening.inode;
  listener_ = std::move(listening.socket);
  try {
    accept_thread_ = std::thread([this] { accept_loop(); });
  } catch (const std::system_error& e) {
    listener_.reset();
    remove_socket_file(path_, inode_);
    return {e.code().value(), __LINE__};
  }
  return {};
}

// After the first stop the accept thread is no longer joinable, so a second call returns at once.
// The accept thread is joined before connections_ is touched, since while it runs it alone
// modifies the list.
void RpcServer::stop() {
  if (!accept_thread_.joinable()) return;
  stop_event_.signal();
  accept_thread_.join();
  for (auto& connection : connections_) connection->thread.join();
  connections_.clear();
  listener_.reset();
  remove_socket_file(path_, inode_);
}

// done is stored as the last step of a connection thread, so the join here finds the thread ending
// or already ended.
void RpcServer::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void RpcServer::accept_loop() {
  for (;;) {
    // The one-hour deadline only bounds a single wait; a time-out just loops. Only the stop event
    // ends the loop.
    IoResult waited = wait_readable(listener_.fd(), Clock::now() + std::chrono::hours(1),
                                    stop_event_.fd());
    if (waited == IoResult::kCancelled) return;
    if (waited != IoResult::kOk) continue;
    UnixSocket socket = accept_connection(listener_);
    if (!socket.valid()) {
      // Out of descriptors or an aborted connection: back off briefly and keep accepting.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Reaped before counting, so finished connections do not hold places against max_connections.
    reap_finished();
    // Beyond the limit the caller is closed at once; it sees a broken connection, not a hang.
    if (connections_.size() >= options_.max_connections) continue;
    auto connection = std::make_unique<Connection>();
    connection->socket = std::move(socket);
    // The raw pointer stays valid for the thread's life: an entry is erased only after its thread
    // has been joined, by reap_finished or stop().
    Connection* raw = connection.get();
    try {
      connection->thread = std::thread([this, raw] {
        serve(*raw);
        raw->done.store(true);
      });
    } catch (const std::system_error&) {
      continue;
    }
    connections_.push_back(std::move(connection));
  }
}

// Runs one connection as a state machine: one bind, then request fragments reassembled into whole
// calls, each answered before the next PDU is read. Any protocol breach sends a final bind_nak or
// fault and closes.
void RpcServer::serve(Connection& connection) {
  const int fd = connection.socket.fd();
  const int cancel = stop_event_.fd();
  // A caller that fails peer_is_trusted is closed without any reply.
  if (!peer_is_trusted(fd)) {
    connection.socket.reset();
    return;
  }
  bool bound = false;
  uint16_t context_id = 0;
  // Before a bind we send at most the minimum fragment and accept up to our maximum; the bind then
  // narrows both.
  size_t max_send = kMinFragmentSize;
  size_t max_receive = kMaxFragmentSize;

  // The call being reassembled.
  bool in_call = false;
  uint32_t call_id = 0;
  uint16_t call_context = 0;
  uint16_t opnum = 0;
  std::vector<uint8_t> stub;

  std::vector<uint8_t> pdu;
  PduHeader header;
  for (;;) {
    // The idle deadline restarts at every PDU, so only silence between PDUs counts against it.
    ReadStatus status =
        read_pdu(fd, max_receive, Clock::now() + options_.idle_timeout, cancel, &pdu, &header);
    if (status == ReadStatus::kBadVersion) {
      // Call id 0: the header did not parse, so the caller's call id is unknown.
      send_pdu(fd, encode_bind_nak(0, kNakProtocolVersion), cancel);
      break;
    }
    if (status == ReadStatus::kBadRepresentation) {
      send_pdu(fd, encode_bind_nak(0, kNakUserDataNotReadable), cancel);
      break;
    }
    if (status == ReadStatus::kBadLength) {
      // Before a bind the only fitting answer is a bind_nak; once bound, a protocol-error fault.
      send_pdu(fd, bound ? encode_fault(header.call_id, {0, kFaultProtocolError})
                         : encode_bind_nak(header.call_id, kNakNotSpecified),
               cancel);
      break;
    }
    if (status != ReadStatus::kOk) break;

    if (header.type == static_cast<uint8_t>(PduType::kBind)) {
      // One association per connection: a second bind is a protocol error.
      if (bound) break;
      BindPdu bind;
      if (!decode_bind(pdu, &bind, kMaxContexts)) {
        send_pdu(fd, encode_bind_nak(header.call_id, kNakNotSpecified), cancel);
        break;
      }
      if (bind.max_xmit_frag < kMinFragmentSize || bind.max_recv_frag < kMinFragmentSize) {
        send_pdu(fd, encode_bind_nak(header.call_id, kNakLocalLimitExceeded), cancel);
        break;
      }
      BindAckPdu ack;
      // Every context gets a result, in order, but only the first acceptable one is accepted.
      // Example: contexts [other interface; ours with NDR; ours with NDR] get abstract-syntax
      // rejection, acceptance, then provider rejection with reason not specified.
      for (const auto& context : bind.contexts) {
        ContextResult result{kContextProviderRejection, kReasonNotSpecified, {}};
        bool has_ndr = std::find(context.transfer_syntaxes.begin(), context.transfer_syntaxes.end(),
                                 kNdrTransferSyntax) != context.transfer_syntaxes.end();
        if (context.abstract_syntax != interface_id_) {
          result.reason = kReasonAbstractSyntax;
        } else if (!has_ndr) {
          result.reason = kReasonTransferSyntaxes;
        } else if (!bound) {
          result = {kContextAccepted, kReasonNotSpecified, kNdrTransferSyntax};
          bound = true;
          context_id = context.id;
        }
        ack.results.push_back(result);
      }
      if (!bound) {
        send_pdu(fd, encode_bind_nak(header.call_id, kNakNotSpecified), cancel);
        break;
      }
      // Our sends are bounded by what the client can receive and our reads by what it sends, both
      // capped at kMaxFragmentSize. Example: a client offering 8192 both ways gets 5840 both ways.
      max_send = std::min<size_t>(bind.max_recv_frag, kMaxFragmentSize);
      max_receive = std::min<size_t>(bind.max_xmit_frag, kMaxFragmentSize);
      ack.max_xmit_frag = static_cast<uint16_t>(max_send);
      ack.max_recv_frag = static_cast<uint16_t>(max_receive);
      // A non-zero group from the client is echoed back. Otherwise a new one comes from the
      // counter, which is atomic because every connection thread draws from it.
      ack.assoc_group = bind.assoc_group != 0 ? bind.assoc_group : next_group_.fetch_add(1);
      send_pdu(fd, encode_bind_ack(header.call_id, ack), cancel);
      continue;
    }

    if (header.type != static_cast<uint8_t>(PduType::kRequest) || !bound) {
      // Alter-context, cancels, authentication and requests before a bind are outside this
      // runtime: answer with a protocol error and drop the association.
      send_pdu(fd, encode_fault(header.call_id, {0, kFaultProtocolError}), cancel);
      break;
    }
    CallFragment fragment;
    if (!decode_request(pdu, &fragment)) {
      send_pdu(fd, encode_fault(header.call_id, {0, kFaultProtocolError}), cancel);
      break;
    }
    // A first fragment opens a call; a first fragment arriving while another call is open is a
    // protocol error.
    if ((header.flags & kFirstFragment) != 0) {
      if (in_call) {
        send_pdu(fd, encode_fault(call_id, {call_context, kFaultProtocolError}), cancel);
        break;
      }
      in_call = true;
      call_id = header.call_id;
      call_context = fragment.context_id;
      opnum = fragment.opnum;
      stub.clear();
      // Clamped so that a large alloc_hint cannot reserve more than kMaxStubSize.
      stub.reserve(std::min<size_t>(fragment.alloc_hint, kMaxStubSize));
    } else if (!in_call || header.call_id != call_id) {
      send_pdu(fd, encode_fault(header.call_id, {0, kFaultProtocolError}), cancel);
      break;
    }
    // Checked before appending, so one connection never holds more than kMaxStubSize of request
    // stub.
    if (stub.size() + fragment.stub.size() > kMaxStubSize) {
      // The rest of the call is still on its way; the association cannot be kept.
      send_pdu(fd, encode_fault(call_id, {call_context, kFaultRemoteNoMemory}), cancel);
      break;
    }
    stub.insert(stub.end(), fragment.stub.begin(), fragment.stub.end());
    if ((header.flags & kLastFragment) == 0) continue;
    in_call = false;

    // The context is checked only once the whole call is in. A wrong one gets a fault but keeps
    // the association, since the stream is still in step.
    if (call_context != context_id) {
      send_pdu(fd, encode_fault(call_id, {call_context, kFaultUnknownInterface}), cancel);
      continue;
    }
    CallReply reply;
    try {
      // The handler sees a view of the reassembled stub; any exception becomes kFaultUnspecified.
      reply = handler_(opnum, stub);
    } catch (...) {
      reply = {kFaultUnspecified, {}};
    }
    // A reply too large to send within the stub limit becomes a fault instead.
    if (reply.fault == 0 && reply.stub.size() > kMaxStubSize) reply = {kFaultUnspecified, {}};
    std::vector<std::vector<uint8_t>> fragments =
        reply.fault != 0 ? std::vector<std::vector<uint8_t>>{encode_fault(
                               call_id, {call_context, reply.fault})}
                         : fragment_response(call_id, call_context, reply.stub, max_send);
    // A failed reply send ends the connection, since the client's view of the stream is then
    // unknown.
    if (!write_pdus(fd, fragments, Clock::now() + kPduTimeout, cancel)) break;
  }
  connection.socket.reset();
}

}  // namespace tarnwell::control
