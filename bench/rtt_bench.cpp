// Round trips per second of a small request (type 3) against tarnwelld over 1, 8 and 64
// connections, next to two minimal frame echo servers measured in the same run (blocking threads,
// and an event-driven one built like tarnwelld's engine), with the CPU time each server spends per
// round trip; and the resident memory tarnwelld spends per idle connection with 1,000 connections
// open.
//
// Usage: rtt_bench [seconds per slice]   (tarnwelld is taken from this program's folder)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/protocol/frame.h"
#include "store/rostery.h"

extern char** environ;

namespace {

using namespace std::chrono;
using tarnwell::server::kFrameHeaderSize;

bool send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Binds a socket to a port the system picks on the loopback address; returns the port.
int bind_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request frame of type 3 and its reply (the header; a reply payload is read and dropped).
bool round_trip(int fd) {
  uint8_t frame[kFrameHeaderSize] = {3};
  if (!send_all(fd, frame, sizeof frame)) return false;
  uint8_t reply[kFrameHeaderSize];
  if (!recv_all(fd, reply, sizeof reply)) return false;
  uint32_t length = tarnwell::server::peek_payload_length(reply);
  std::vector<uint8_t> payload(length);
  return recv_all(fd, payload.data(), length);
}

// One slice of one server.
struct Slice {
  double rate = 0;  // round trips per second
  double trips = 0;
};

// Round trips per second over n connections, each driven by a thread of its own.
Slice measure(int port, int connections, duration<double> period) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    fds.push_back(fd);
  }
  std::atomic<bool> go{false}, done{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      while (!go) std::this_thread::yield();
      long count = 0;
      while (!done && round_trip(fd)) ++count;
      total += count;
    });
  }
  auto start = steady_clock::now();
  go = true;
  std::this_thread::sleep_for(period);
  done = true;
  for (auto& t : threads) t.join();
  double seconds = duration<double>(steady_clock::now() - start).count();
  for (int fd : fds) close(fd);
  return {static_cast<double>(total) / seconds, static_cast<double>(total)};
}

// The peer: a minimal server that answers every frame with a bare 32-byte reply header, one
// thread per connection with blocking sockets (the cheapest way there is to answer on loopback).
class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    port_ = bind_loopback(listen_fd_);
    listen(listen_fd_, 128);
    accept_thread_ = std::thread([this] {
      for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread([fd] {
          uint8_t frame[kFrameHeaderSize];
          std::vector<uint8_t> payload;
          while (recv_all(fd, frame, sizeof frame)) {
            payload.resize(tarnwell::server::peek_payload_length(frame));
            if (!recv_all(fd, payload.data(), payload.size())) break;
            uint8_t reply[kFrameHeaderSize] = {131};
            if (!send_all(fd, reply, sizeof reply)) break;
          }
          close(fd);
        }).detach();  // ends when its client closes; the benchmark closes every client
      }
    });
  }
  ~EchoServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
};

// The second peer: the same answer from a minimal event-driven server, built as tarnwelld's engine
// is (as many threads as its workers, each waiting on an epoll set of its own for the connections
// given to it, edge-triggered, reading until the socket is empty), without anything else: what
// the readiness model itself costs next to blocking threads.
class EpollEchoServer {
 public:
  explicit EpollEchoServer(unsigned threads) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = bind_loopback(listen_fd_);
    listen(listen_fd_, 128);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    for (unsigned i = 0; i < threads; ++i) {
      const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
      epoll_event stop{};
      stop.events = EPOLLIN;
      stop.data.ptr = nullptr;
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, stop_fd_, &stop);
      epoll_fds_.push_back(epoll_fd);
      threads_.emplace_back([epoll_fd] { serve(epoll_fd); });
    }
    accept_thread_ = std::thread([this] {
      for (size_t next = 0;; ++next) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.ptr = connection.get();
        connections_.push_back(std::move(connection));  // only this thread adds; freed at the end
        epoll_ctl(epoll_fds_[next % epoll_fds_.size()], EPOLL_CTL_ADD, fd, &event);
      }
    });
  }
  ~EpollEchoServer() {
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    close(listen_fd_);
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);  // level-triggered: wakes every thread
    for (auto& t : threads_) t.join();
    for (int fd : epoll_fds_) close(fd);
    close(stop_fd_);
    for (auto& connection : connections_) {
      if (connection->fd >= 0) close(connection->fd);
    }
  }
  int port() const { return port_; }

 private:
  struct Connection {
    int fd = -1;
    uint8_t header[kFrameHeaderSize] = {};
    size_t received = 0;       // of the header
    size_t payload_left = 0;  // of the frame being read, read into scratch and dropped
  };

  static void serve(int epoll_fd) {
    std::vector<uint8_t> scratch(64 * 1024);
    epoll_event events[64];
    for (;;) {
      const int n = epoll_wait(epoll_fd, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        auto* connection = static_cast<Connection*>(events[i].data.ptr);
        if (connection == nullptr) return;
        if (!drain(*connection, scratch)) {
          close(connection->fd);
          connection->fd = -1;
        }
      }
    }
  }

  // Reads and answers frames until the socket is empty. False when the connection is over.
  static bool drain(Connection& c, std::vector<uint8_t>& scratch) {
    for (;;) {
      ssize_t n;
      if (c.payload_left > 0) {
        n = recv(c.fd, scratch.data(), std::min(c.payload_left, scratch.size()), 0);
        if (n > 0) c.payload_left -= static_cast<size_t>(n);
      } else {
        n = recv(c.fd, c.header + c.received, kFrameHeaderSize - c.received, 0);
        if (n > 0) {
          c.received += static_cast<size_t>(n);
          if (c.received == kFrameHeaderSize) c.payload_left = tarnwell::server::peek_payload_length(c.header);
        }
      }
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (c.received == kFrameHeaderSize && c.payload_left == 0) {
        c.received = 0;
        const uint8_t reply[kFrameHeaderSize] = {131};
        if (send(c.fd, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) return false;
      }
    }
  }

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::vector<int> epoll_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

// The middle value (the mean of the two middle ones for an even count).
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// User and system CPU time a process has used so far.
double cpu_time_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces) start at its closing parenthesis.
  const size_t end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// A peer server running in a child process until it is sent SIGTERM.
struct Peer {
  pid_t pid = -1;
  int port = 0;
};

template <typename Make>
Peer start_peer(Make make) {
  int ports[2];
  if (pipe2(ports, O_CLOEXEC) != 0) return {};
  Peer peer;
  peer.pid = fork();
  if (peer.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // a benchmark that dies takes its peers along
    close(ports[0]);
    auto server = make();
    const int port = server->port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) pause();  // until SIGTERM ends the process, and the server's threads with it
  }
  close(ports[1]);
  if (peer.pid < 0 || read(ports[0], &peer.port, sizeof peer.port) != sizeof peer.port) peer.pid = -1;
  close(ports[0]);
  return peer;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = bind_loopback(fd);
  close(fd);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kTurns = 11;
  const duration<double> period(argc > 1 ? std::atof(argv[1]) : 0.5);
  signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // A temporary home and store for tarnwelld, listening on a free loopback port.
  char home_template[] = "/tmp/tarnwell-bench-XXXXXX";
  const std::filesystem::path home = mkdtemp(home_template);
  std::filesystem::create_directories(home / "html" / "logs");
  std::filesystem::create_directories(home / "run");
  setenv("TARNWELL_HOME", home.c_str(), 1);
  setenv("ROSTERY_DB", (home / "rostery.db").c_str(), 1);
  setenv("TARNWELL_CONTROL_SOCKET", (home / "run" / "tarnwellsvc").c_str(), 1);
  const int port = free_port();
  ServerConfig config{};
  LoadServerConfig(&config);
  config.address = htonl(INADDR_LOOPBACK);
  config.port = static_cast<uint16_t>(port);
  if (SaveServerConfig(&config) != 0) {
    std::fprintf(stderr, "cannot prepare the store\n");
    return 1;
  }

  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwelld").string();
  pid_t pid = -1;
  char* const child_argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, child_argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }

  // The peers run in processes of their own, as tarnwelld does: a server in the client's process
  // would switch between its threads and the client's without changing address space, which on a
  // virtual machine is much cheaper than the switches any real server makes.
  const unsigned workers = std::clamp(2 * std::max(1u, std::thread::hardware_concurrency()), 8u, 64u);
  const Peer echo = start_peer([] { return std::make_unique<EchoServer>(); });
  const Peer epoll_echo = start_peer([workers] { return std::make_unique<EpollEchoServer>(workers); });
  if (echo.pid < 0 || epoll_echo.pid < 0) {
    std::fprintf(stderr, "cannot start the echo servers\n");
    return 1;
  }
  // The machine may be busy with other work: the three servers are measured in turns of short
  // slices (in a rotating order), each ratio from one turn, and the median of the turns is
  // reported with its range, with the CPU time each server's process used in its slices.
  std::printf("round trips per second, request type 3 (%d turns of %.2f s per server)\n", kTurns,
              period.count());
  std::printf("%-6s %10s %10s %10s  %-22s %-22s %s\n", "conns", "tarnwelld", "echo", "epoll echo",
              "vs echo: median (range)", "vs epoll: median (range)",
              "server cpu us/rt: tarnwelld echo epoll");
  enum { kTarnwelld, kEcho, kEpoll, kServers };
  for (int connections : {1, 8, 64}) {
    std::array<std::vector<double>, kServers> rates;
    std::vector<double> vs_echo, vs_epoll;
    std::array<double, kServers> cpu_seconds{}, trips{};
    for (int turn = 0; turn < kTurns; ++turn) {
      std::array<double, kServers> rate{};
      for (int i = 0; i < kServers; ++i) {
        const int server = (turn + i) % kServers;
        const pid_t server_pid = server == kTarnwelld ? pid : server == kEcho ? echo.pid : epoll_echo.pid;
        const int server_port = server == kTarnwelld ? port : server == kEcho ? echo.port : epoll_echo.port;
        const double cpu_before = cpu_time_seconds(server_pid);
        const Slice slice = measure(server_port, connections, period);
        cpu_seconds[server] += cpu_time_seconds(server_pid) - cpu_before;
        trips[server] += slice.trips;
        rate[server] = slice.rate;
        rates[server].push_back(slice.rate);
      }
      vs_echo.push_back(rate[kEcho] > 0 ? rate[kTarnwelld] / rate[kEcho] : 0);
      vs_epoll.push_back(rate[kEpoll] > 0 ? rate[kTarnwelld] / rate[kEpoll] : 0);
    }
    auto range_text = [](const std::vector<double>& ratios) {
      char text[32];
      std::snprintf(text, sizeof text, "%3.0f%% (%3.0f-%3.0f%%)", 100 * median(ratios),
                    100 * *std::min_element(ratios.begin(), ratios.end()),
                    100 * *std::max_element(ratios.begin(), ratios.end()));
      return std::string(text);
    };
    auto cpu_per_trip = [&](int server) {
      return trips[server] > 0 ? 1e6 * cpu_seconds[server] / trips[server] : 0.0;
    };
    std::printf("%-6d %10.0f %10.0f %10.0f  %-22s %-22s %9.1f %5.1f %5.1f\n", connections,
                median(rates[kTarnwelld]), median(rates[kEcho]), median(rates[kEpoll]),
                range_text(vs_echo).c_str(), range_text(vs_epoll).c_str(), cpu_per_trip(kTarnwelld),
                cpu_per_trip(kEcho), cpu_per_trip(kEpoll));
  }

  // Idle connections: each has carried one request, so its buffers were used once.
  constexpr int kIdle = 1000;
  std::this_thread::sleep_for(milliseconds(200));
  const long before = rss_kib(pid);
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = connect_to(port);
    if (fd < 0 || !round_trip(fd)) {
      std::fprintf(stderr, "connection %d failed\n", i);
      break;
    }
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));
  const long after = rss_kib(pid);
  std::printf("resident memory: %ld KiB before, %ld KiB with %zu idle connections: %.1f KiB each\n",
              before, after, idle.size(),
              idle.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(idle.size()));
  for (int fd : idle) close(fd);

  for (pid_t server : {pid, echo.pid, epoll_echo.pid}) {
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
  }
  std::filesystem::remove_all(home);
  return 0;
}
