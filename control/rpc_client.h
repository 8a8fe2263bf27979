// The client side of our DCE/RPC runtime: one connection to the control socket, bound to one
// interface, making calls one at a time with a time limit on each.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "control/pdu.h"
#include "control/rpc_limits.h"
#include "control/unix_socket.h"

namespace tarnwell::control {

enum class CallStatus {
  kOk,
  kFault,          // the server answered with a fault; *fault holds its status
  kUnavailable,    // no server, refused bind, broken connection or time-out
  kProtocolError,  // the server's answer did not parse
};

struct RpcClientOptions {
  uint16_t max_fragment = kMaxFragmentSize;  // proposed in both directions at bind
  std::chrono::milliseconds timeout = kCallTimeout;
};

// Not thread-safe: one call at a time (ControlBinding hands one client to each caller).
class RpcClient {
 public:
  RpcClient(std::filesystem::path path, const SyntaxId& interface_id,
            RpcClientOptions options = {});

  // Makes one call, connecting and binding first when needed. A connection the server has
  // dropped since the last call is replaced, once, and only while the request has not reached the
  // server, so that no call ever runs twice. Never throws.
  [[nodiscard]] CallStatus call(uint16_t opnum, std::span<const uint8_t> stub,
                                std::vector<uint8_t>* reply, uint32_t* fault) noexcept;

  bool connected() const { return socket_.valid(); }
  void disconnect() { socket_.reset(); }

 private:
  CallStatus connect_and_bind(Deadline deadline);
  CallStatus receive_reply(uint32_t call_id, Deadline deadline, std::vector<uint8_t>* reply,
                           uint32_t* fault);

  const std::filesystem::path path_;
  const SyntaxId interface_id_;
  const RpcClientOptions options_;
  UnixSocket socket_;
  size_t max_send_ = kMinFragmentSize;
  uint32_t next_call_id_ = 1;
  Clock::time_point last_used_{};
};

}  // namespace tarnwell::control
