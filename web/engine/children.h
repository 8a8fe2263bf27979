// Child processes and helper threads that the engine starts for CGI programs and SSI commands.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwell::http {

// Reaps children and joins helper threads without ever blocking the engine thread: collect()
// runs every round and takes only what has already ended. The destructor kills the process
// groups still running, which ends their helpers, and then waits for both.
class Children {
 public:
  Children() = default;
  ~Children();
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  // A child that leads its own process group.
  void add_process(pid_t pid);
  // A helper thread serving the process group `group`; it sets *done as its last step.
  void add_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> done, pid_t group);
  // Reaps exited children and joins finished helpers.
  void collect();

 private:
  struct Helper {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    pid_t group;
  };
  // Guards both lists: only the engine thread touches them today, the lock keeps that a
  // choice and not a hidden rule.
  std::mutex lock_;
  std::vector<pid_t> processes_;
  std::vector<Helper> helpers_;
};

}  // namespace tarnwell::http
