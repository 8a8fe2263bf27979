// Unix domain sockets for the control runtime: every socket system call of control/ is here.
#include "control/unix_socket.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnwell::control {
namespace {

// Converts the deadline into a poll() timeout. It adds one millisecond so that rounding down
// cannot wake poll() just before the deadline: with 2.4 ms left it returns 3, not 2. It caps the
// wait at 1,000,000 ms so the value fits an int, and wait_for loops after a capped wait.
int remaining_ms(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1'000'000));
}

// Waits for events on fd, or cancel_fd readable, or the deadline.
IoResult wait_for(int fd, short events, Deadline deadline, int cancel_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    // Passing a count of 1 when there is no cancel_fd makes poll() ignore the second entry.
    int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, remaining_ms(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoResult::kError;
    }
    // Cancellation is checked first, so it wins even when fd is ready in the same poll.
    if (cancel_fd >= 0 && (fds[1].revents & POLLIN) != 0) return IoResult::kCancelled;
    // A zero return may come from the capped timeout rather than the real deadline, so the clock
    // decides between timing out and waiting again. A cancel_fd that reports something other than
    // POLLIN also lands here without a result on fd.
    if (n == 0 || fds[0].revents == 0) {
      if (Clock::now() >= deadline) return IoResult::kTimeout;
      continue;
    }
    return IoResult::kOk;
  }
}

// An empty path, or one whose text plus its terminator does not fit sun_path, is refused. Callers
// report both cases as ENAMETOOLONG.
bool make_address(const std::filesystem::path& path, sockaddr_un* address) {
  const std::string& text = path.native();
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (text.empty() || text.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

// The self-check stops reset() from closing the descriptor that is about to be taken over.
UnixSocket& UnixSocket::operator=(UnixSocket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UnixSocket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UnixSocket::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// EFD_NONBLOCK makes a write to a full counter fail at once instead of blocking signal().
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeEvent::signal() {
  uint64_t one = 1;
  // Never read back, so the event stays readable for every waiter; a full counter is fine too.
  [[maybe_unused]] ssize_t n = ::write(fd_.fd(), &one, sizeof(one));
}

IoResult send_all(int fd, std::span<const uint8_t> data, Deadline deadline, int cancel_fd) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_DONTWAIT keeps each send non-blocking whatever the socket mode. MSG_NOSIGNAL turns a
    // closed peer into EPIPE, reported as kClosed, instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      IoResult waited = wait_for(fd, POLLOUT, deadline, cancel_fd);
      if (waited != IoResult::kOk) return waited;
      continue;
    }
    return (errno == EPIPE || errno == ECONNRESET) ? IoResult::kClosed : IoResult::kError;
  }
  return IoResult::kOk;
}

IoResult recv_exact(int fd, std::span<uint8_t> data, Deadline deadline, int cancel_fd,
                    size_t* received) {
  size_t got = 0;
  IoResult result = IoResult::kOk;
  while (got < data.size()) {
    ssize_t n = ::recv(fd, data.data() + got, data.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // recv() returning 0 is an orderly close by the peer. The count written below still tells how
    // much of the message had arrived.
    if (n == 0) {
      result = IoResult::kClosed;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result = wait_for(fd, POLLIN, deadline, cancel_fd);
      if (result != IoResult::kOk) break;
      continue;
    }
    result = errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
    break;
  }
  if (received != nullptr) *received = got;
  return result;
}

IoResult wait_readable(int fd, Deadline deadline, int cancel_fd) {
  return wait_for(fd, POLLIN, deadline, cancel_fd);
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A failed poll() also yields true, so a connection in doubt is not reused.
  return n != 0;
}

ListenResult listen_unix_socket(const std::filesystem::path& path, int backlog) {
  ListenResult result;
  // Drops any socket already made, records errno and the source line, and hands the result out.
  auto fail = [&result](int error, int line) {
    result.socket.reset();
    result.error = error;
    result.line = line;
    return std::move(result);
  };
  sockaddr_un address;
  if (!make_address(path, &address)) return fail(ENAMETOOLONG, __LINE__);

  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::path parent = path.parent_path();
    if (!std::filesystem::exists(parent, ec)) {
      // Folders above the parent are made with default modes and their errors are ignored. The
      // parent itself is made by mkdir with 0700, subject to umask; EEXIST covers a concurrent
      // creator.
      std::filesystem::create_directories(parent.parent_path(), ec);
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno, __LINE__);
    }
  }

  struct stat existing;
  // lstat() does not follow links, so a symlink at path counts as a non-socket and fails with
  // EEXIST.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) return fail(EEXIST, __LINE__);
    // A socket file answering a connect belongs to a live server: never steal its endpoint.
    UnixSocket probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // If the probe socket cannot be made, the file is treated as stale and removed.
    if (probe.valid() &&
        ::connect(probe.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
      return fail(EADDRINUSE, __LINE__);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno, __LINE__);
  }

  // The listener is non-blocking so that accept_connection returns an invalid socket instead of
  // waiting.
  result.socket = UnixSocket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!result.socket.valid()) return fail(errno, __LINE__);
  if (::bind(result.socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    return fail(errno, __LINE__);
  // Nobody can connect before listen(), so the mode is in place before the first caller.
  if (::chmod(path.c_str(), 0600) != 0) return fail(errno, __LINE__);
  struct stat created;
  if (::lstat(path.c_str(), &created) != 0) return fail(errno, __LINE__);
  result.inode = created.st_ino;
  // The bound file is unlinked because no listener will serve it. fail() then closes the socket.
  if (::listen(result.socket.fd(), backlog) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    return fail(error, __LINE__);
  }
  return result;
}

// Comparing the inode leaves alone a socket file that another server created later at the same
// path.
void remove_socket_file(const std::filesystem::path& path, ino_t inode) {
  struct stat current;
  if (::lstat(path.c_str(), &current) == 0 && S_ISSOCK(current.st_mode) &&
      current.st_ino == inode)
    ::unlink(path.c_str());
}

int connect_unix_socket(const std::filesystem::path& path, Deadline deadline,
                        UnixSocket* socket) {
  sockaddr_un address;
  if (!make_address(path, &address)) return ENAMETOOLONG;
  UnixSocket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return errno;
  for (;;) {
    if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) break;
    if (errno == EINTR) continue;
    // A full backlog answers EAGAIN on a Unix socket: retry briefly until the deadline.
    if (errno == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (errno == EINPROGRESS) {
      // Any result other than kOk, including a poll error, is reported as ETIMEDOUT. SO_ERROR then
      // gives the outcome of the pending connect.
      if (wait_for(s.fd(), POLLOUT, deadline, -1) != IoResult::kOk) return ETIMEDOUT;
      int error = 0;
      socklen_t length = sizeof(error);
      if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
      if (error != 0) return error;
      break;
    }
    // An EAGAIN that persists until the deadline becomes ETIMEDOUT. *socket is only written on
    // success.
    return errno == EAGAIN ? ETIMEDOUT : errno;
  }
  *socket = std::move(s);
  return 0;
}

UnixSocket accept_connection(const UnixSocket& listener) {
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Any error other than EINTR, EAGAIN included, returns an invalid socket and leaves errno for
    // the caller.
    if (fd >= 0 || errno != EINTR) return UnixSocket(fd);
  }
}

bool peer_is_trusted(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  // Failing to read the peer's credentials counts as untrusted.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == ::geteuid();
}

}  // namespace tarnwell::control
