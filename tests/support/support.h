// Shared helpers for tests: temporary homes, free ports, child processes, small socket clients.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarnwell::test {

// The build's program folder (build/bin) and the source tree.
std::filesystem::path bin_dir();
std::filesystem::path source_dir();

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A temporary program home: html/logs, run/, and the variables that point the system at it
// (TARNWELL_HOME, ROSTERY_DB, TARNWELL_CONTROL_SOCKET) set in this process while it lives.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path store() const { return path() / "rostery.db"; }
  std::filesystem::path control_socket() const { return path() / "run" / "tarnwellsvc"; }
  // The variables above, for a child process.
  std::map<std::string, std::string> env() const;

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Polls until a TCP connect to 127.0.0.1:port succeeds or the time is up.
bool wait_for_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls until pred() is true or the time is up.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts{0, 10'000'000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

// A child process with extra environment variables; stdout and stderr go to files that can be
// read back. The destructor kills (SIGKILL) and reaps a child still running.
class Process {
 public:
  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends a signal; returns false when the process is gone.
  bool signal(int sig);
  // Waits for the exit; returns the exit status (128 + signal when killed), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir io_;
};

// Runs a program to its end and returns its exit status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, const std::string& input = {});

// A blocking TCP connection to 127.0.0.1 with a receive time-out.
class TcpClient {
 public:
  explicit TcpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send_all(const void* data, size_t size);
  bool send_all(const std::string& data) { return send_all(data.data(), data.size()); }
  // Reads exactly size bytes; false on time-out or close.
  bool recv_exact(void* data, size_t size);
  // Reads until the peer closes or the time-out; returns what arrived.
  std::string recv_all();
  // True when the peer has closed (reads EOF or reset) within the time-out.
  bool peer_closed();
  void close();

 private:
  int fd_ = -1;
};

// Reads a whole file; empty when missing.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace tarnwell::test
