// The server side of our DCE/RPC runtime: listens on a Unix socket, checks each caller, binds one
// presentation context, reassembles request fragments and hands each call to a handler, one
// thread per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "control/pdu.h"
#include "control/rpc_limits.h"
#include "control/unix_socket.h"

namespace tarnwell::control {

// What a call produced: a fault status (non-zero), or the reply's stub data.
struct CallReply {
  uint32_t fault = 0;
  std::vector<uint8_t> stub;
};

// Runs one call. Called on connection threads, concurrently; must not throw (an exception is
// answered with a fault all the same).
using CallHandler = std::function<CallReply(uint16_t opnum, std::span<const uint8_t> stub)>;

struct RpcServerOptions {
  size_t max_connections = kMaxConnections;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
};

// Why start() failed: the errno and the source line of the failed call.
struct StartFailure {
  int error = 0;
  int line = 0;
};

class RpcServer {
 public:
  RpcServer(const SyntaxId& interface_id, CallHandler handler, RpcServerOptions options = {});
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Creates the socket at path and starts serving on a thread of its own. Returns the failure,
  // error 0 on success. Starting twice is refused (EALREADY).
  [[nodiscard]] StartFailure start(const std::filesystem::path& path);

  // Stops accepting, wakes every connection, joins all threads and removes the socket file.
  // Calls in progress finish first. Safe to call more than once.
  void stop();

  bool running() const { return accept_thread_.joinable(); }

 private:
  struct Connection {
    UnixSocket socket;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void reap_finished();
  void serve(Connection& connection);

  const SyntaxId interface_id_;
  const CallHandler handler_;
  const RpcServerOptions options_;

  std::filesystem::path path_;
  ino_t inode_ = 0;
  UnixSocket listener_;
  WakeEvent stop_event_;  // signalled once by stop(); every wait of every thread watches it
  std::thread accept_thread_;
  // Touched only by the accept thread while it runs, and by stop() after joining it.
  std::list<std::unique_ptr<Connection>> connections_;
  std::atomic<uint32_t> next_group_{1};
};

}  // namespace tarnwell::control
