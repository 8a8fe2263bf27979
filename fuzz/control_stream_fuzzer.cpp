// Fuzz target: the control server's answer to a whole byte stream. The RPC runtime listens on a
// Unix socket in a temporary home and decodes each call for a service that touches every byte it
// is handed; each input is one connection that sends the input, ends its side, and reads the
// answer to the end. A connection still open 10 seconds after its input ended is a hang.
//
// The fuzzing thread and the server's threads share one CPU. Each input costs the server a
// thread (the accept thread hands every connection to a new one); across CPUs every hand-off is a
// cross-CPU wake-up and every thread's exit a TLB shoot-down of its unmapped stack, and on one CPU
// the same threads and calls run three to four times as many inputs a second.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/control_interface.h"
#include "control/control_server.h"
#include "control/rpc_server.h"
#include "fuzz/control_service_stub.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace tarnwell;

struct World {
  World() : socket_path(fuzz::fuzz_home() / "run" / "fuzz-control.sock") {
    fuzz::pin_to_current_cpu();  // before the server starts, so that its threads inherit it
    const control::StartFailure failure = server.start(socket_path);
    if (failure.error != 0) {
      std::fprintf(stderr, "control server did not start: errno %d at line %d\n", failure.error, failure.line);
      std::abort();
    }
  }
  ~World() { server.stop(); }

  fuzz::TouchingService service;
  control::RpcServer server{control::kControlInterface, [this](uint16_t opnum, std::span<const uint8_t> stub) {
                              return control::dispatch_control_call(service, opnum, stub);
                            }};
  std::filesystem::path socket_path;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) std::abort();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, w.socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::abort();
  }
  size_t sent = 0;
  bool write_open = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint8_t buffer[8192];
  for (;;) {
    if (write_open && sent == size) {
      shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) std::abort();
    if (p.revents & POLLOUT) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN) write_open = false;  // the server gave up on us
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;  // the server has answered and closed
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the control server kept the connection open after the input ended\n");
      std::abort();
    }
  }
  close(fd);
  return 0;
}
