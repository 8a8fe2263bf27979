// The temporary home of a fuzz process, CPU pinning and the folder change watch.
#include "fuzz/fuzz_support.h"

#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tarnwell::fuzz {
namespace {

// Built once, by the function-local static in fuzz_home; its destructor runs at normal process
// exit and removes the whole folder.
struct Home {
  Home() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so "/tmp" is used then.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwell-fuzz-XXXXXX";
    // mkdtemp replaces the six Xs in place, so afterwards pattern holds the name of the folder it
    // created.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    std::filesystem::create_directories(path / "html" / "logs");
    std::filesystem::create_directories(path / "run");
    // The third argument 1 overwrites any value the environment already had.
    setenv("TARNWELL_HOME", path.c_str(), 1);
    setenv("ROSTERY_DB", (path / "rostery.db").c_str(), 1);
    setenv("TARNWELL_CONTROL_SOCKET", (path / "run" / "control.sock").c_str(), 1);
  }
  ~Home() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

// Writes, attribute changes, entries made, removed or moved, and the watched folder itself being
// removed or moved; access, open and close events are left out.
constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

const std::filesystem::path& fuzz_home() {
  // Built on the first call only; later calls return the same path.
  static Home home;
  return home.path;
}

void pin_to_current_cpu() {
  const int cpu = sched_getcpu();
  // sched_getcpu returns -1 on failure, and the thread then stays unpinned.
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof set, &set);  // unpinned, the target is only slower
}

ChangeWatch::ChangeWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) fail("inotify_init1");
}

ChangeWatch::~ChangeWatch() { close(fd_); }

void ChangeWatch::watch(const std::filesystem::path& folder) {
  if (inotify_add_watch(fd_, folder.c_str(), kChanges | IN_ONLYDIR) < 0) fail("inotify_add_watch");
}

std::vector<std::string> ChangeWatch::changes(const std::string& ignored_prefix) {
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is nonblocking, so EAGAIN means every queued event has been read.
    if (n < 0 && errno == EAGAIN) break;
    // Zero bytes or any other error ends the process.
    if (n <= 0) fail("read inotify");
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // A record is the fixed header plus len name bytes, padding included, so at lands on the
      // next record.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // A removed watch says so on its way out; what removed it was reported before.
      if (event->mask & IN_IGNORED) continue;
      // The name stops at its first NUL inside the padding.
      const std::string name = event->len != 0 ? std::string(event->name) : std::string();
      if (event->mask & IN_Q_OVERFLOW) {
        // A lost-events report becomes "", so the caller still sees that something changed.
        names.emplace_back();
      } else if (ignored_prefix.empty() || name.rfind(ignored_prefix, 0) != 0) {
        names.push_back(name);
      }
    }
  }
  return names;
}

}  // namespace tarnwell::fuzz
