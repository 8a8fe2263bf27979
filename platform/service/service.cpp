// Signals, the systemd notify protocol and the open-file limit on Linux.
#include "platform/service/service.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarnwell::platform {

namespace {

// The blocking mask and the wait both take their signals from this one set, so a signal added here
// is blocked and waited for together.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  // Threads created after this call inherit the calling thread's mask, which is why it must run
  // before any thread starts. A failed call is not reported.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int wait_for_stop_signal() {
  sigset_t set = stop_signals();
  for (;;) {
    int sig = 0;
    // sigwait gives non-zero only on error, and then the loop waits again, so the function returns
    // only a signal that actually arrived.
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

void ignore_sigpipe() {
  struct sigaction action{};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

unsigned long raise_open_file_limit() {
  struct rlimit limit{};
  // 0 is returned when the limit cannot be read.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If setrlimit fails, limit keeps the values read, so the result is the soft limit in force
    // either way.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<unsigned long>(limit.rlim_cur);
}

bool notify_service_manager(std::string_view message) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // A name of sun_path's full length or longer is refused rather than cut short.
  if (length >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path, length);
  // A leading '@' names an abstract socket: the name starts with a zero byte instead.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // The length counts the name bytes and no terminating zero, because every byte of an abstract
  // name is significant.
  const socklen_t addr_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&addr), addr_length);
  // errno is saved across close so that the caller sees the error of sendto.
  const int saved = errno;
  close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace tarnwell::platform
