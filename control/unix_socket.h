// The Unix domain socket under the control interface: listening, connecting, peer checks and
// deadline-bounded I/O. All socket system calls of the control runtime live in unix_socket.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include <sys/types.h>

namespace tarnwell::control {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Owns one descriptor (a socket or an eventfd); closed on destruction.
class UnixSocket {
 public:
  UnixSocket() = default;
  explicit UnixSocket(int fd) : fd_(fd) {}
  ~UnixSocket() { reset(); }
  UnixSocket(UnixSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UnixSocket& operator=(UnixSocket&& other) noexcept;
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();
  // Ends both directions; a thread blocked on the socket wakes up. The descriptor stays open.
  void shutdown();

 private:
  int fd_ = -1;
};

// A level-triggered wake-up shared by many waiters: once signalled it stays readable.
class WakeEvent {
 public:
  WakeEvent();
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.fd(); }
  void signal();

 private:
  UnixSocket fd_;
};

enum class IoResult { kOk, kClosed, kTimeout, kCancelled, kError };

// Sends everything before the deadline. cancel_fd (-1 for none) ends the wait when readable.
[[nodiscard]] IoResult send_all(int fd, std::span<const uint8_t> data, Deadline deadline,
                                int cancel_fd = -1);

// Receives exactly data.size() bytes. *received (when given) counts what did arrive, so that a
// caller can tell a clean close between messages from one in the middle.
[[nodiscard]] IoResult recv_exact(int fd, std::span<uint8_t> data, Deadline deadline,
                                  int cancel_fd = -1, size_t* received = nullptr);

// Waits until fd is readable (data or end of stream).
[[nodiscard]] IoResult wait_readable(int fd, Deadline deadline, int cancel_fd = -1);

// True when an idle connection has something to read now: for a client between calls that
// means the server closed it (or broke the protocol), so it must not be reused.
bool readable_now(int fd);

// Creates the listening socket at path: the parent folder is made when missing; a stale socket
// file left by an earlier run is replaced, while a live server there or a file that is not a
// socket makes it fail (EADDRINUSE, EEXIST); the socket file gets mode 0600 before anyone can
// connect. On failure error is the errno and line the source line of the failed call.
struct ListenResult {
  UnixSocket socket;
  int error = 0;
  int line = 0;
  ino_t inode = 0;  // of the socket file, so that only our own file is removed at stop
};
ListenResult listen_unix_socket(const std::filesystem::path& path, int backlog);

// Removes the socket file at path if it is still the one we created.
void remove_socket_file(const std::filesystem::path& path, ino_t inode);

// Connects before the deadline; 0 or the errno.
[[nodiscard]] int connect_unix_socket(const std::filesystem::path& path, Deadline deadline,
                                      UnixSocket* socket);

// Accepts one pending connection (non-blocking, close-on-exec); invalid when none.
UnixSocket accept_connection(const UnixSocket& listener);

// The caller's uid from SO_PEERCRED is root or our own effective uid.
bool peer_is_trusted(int fd);

}  // namespace tarnwell::control
