// Child processes and helper threads that the engine starts for CGI programs and SSI commands.
#include "web/engine/children.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace tarnwell::http {

void Children::add_process(pid_t pid) {
  std::lock_guard<std::mutex> guard(lock_);
  processes_.push_back(pid);
}

void Children::add_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> done, pid_t group) {
  std::lock_guard<std::mutex> guard(lock_);
  helpers_.push_back(Helper{std::move(thread), std::move(done), group});
}

void Children::collect() {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t i = 0; i < processes_.size();) {
    pid_t r = ::waitpid(processes_[i], nullptr, WNOHANG);
    if (r == processes_[i] || (r < 0 && errno == ECHILD)) {
      processes_[i] = processes_.back();
      processes_.pop_back();
    } else {
      ++i;
    }
  }
  for (size_t i = 0; i < helpers_.size();) {
    if (helpers_[i].done->load(std::memory_order_acquire)) {
      helpers_[i].thread.join();
      helpers_[i] = std::move(helpers_.back());
      helpers_.pop_back();
    } else {
      ++i;
    }
  }
}

Children::~Children() {
  std::lock_guard<std::mutex> guard(lock_);
  for (pid_t pid : processes_) ::kill(-pid, SIGKILL);
  // A helper still running may wait on a descendant that outlived its parent in the group.
  for (const Helper& helper : helpers_) {
    if (!helper.done->load(std::memory_order_acquire)) ::kill(-helper.group, SIGKILL);
  }
  for (pid_t pid : processes_) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (Helper& helper : helpers_) helper.thread.join();
}

}  // namespace tarnwell::http
