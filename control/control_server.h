// The control server in tarnwelld: the RPC runtime bound to the control interface, decoding each
// call's parameters and dispatching it to a ControlService.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "control/control_service.h"
#include "control/rpc_server.h"

namespace tarnwell::control {

// Decodes one call of the control interface, runs it on the service and encodes the reply. A
// stub that does not match what arrived (an array count that disagrees with its size parameter
// or runs past the data, a broken string, trailing data) is a fault and never reaches the
// service; so is an unknown procedure number.
CallReply dispatch_control_call(ControlService& service, uint16_t opnum,
                                std::span<const uint8_t> stub);

class ControlServer {
 public:
  // The service must outlive the server (or at least its stop()).
  explicit ControlServer(ControlService& service, RpcServerOptions options = {});
  ~ControlServer() { stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts listening at the control socket (platform::control_socket_path() when path is
  // empty) and returns at once; the calls are served on threads of the server's own. On failure
  // prints "RPC Err: %d\nfile = %s, line=%d." to the console with the errno and the line of the
  // failed step, and returns that errno; the caller goes on without the control interface.
  [[nodiscard]] int start(const std::filesystem::path& path = {});

  // Stops listening, lets calls in progress finish, joins every thread, removes the socket.
  void stop() { server_.stop(); }

  bool running() const { return server_.running(); }

 private:
  RpcServer server_;
};

}  // namespace tarnwell::control
