// Round trips per second of a small request (type 3) against tarnwelld over 1, 8 and 64
// connections, next to a minimal frame echo server measured in the same run; and the resident
// memory tarnwelld spends per idle connection with 1,000 connections open.
//
// Usage: rtt_bench [seconds per slice]   (tarnwelld is taken from this program's folder)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

#include <asio.hpp>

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

// Round trips per second over n connections, each driven by a thread of its own.
double measure(int port, int connections, duration<double> period) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    int fd = connect_to(port);
    if (fd < 0) return 0;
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
  return static_cast<double>(total) / seconds;
}

// The peer: a minimal server that answers every frame with a bare 32-byte reply header, one
// thread per connection with blocking sockets (the cheapest way there is to answer on loopback).
class EchoServer {
 public:
  EchoServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 128);
    socklen_t length = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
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

// The second peer: the same answer from a minimal Asio server with as many threads as tarnwelld
// has workers, one io_context, no strand and no dispatch: what Asio itself costs.
class AsioEchoServer {
 public:
  explicit AsioEchoServer(unsigned threads)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    accept();
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsioEchoServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void read() {
      asio::async_read(socket, asio::buffer(frame), [self = shared_from_this()](std::error_code e, size_t) {
        if (e) return;
        self->payload.resize(tarnwell::server::peek_payload_length(self->frame.data()));
        asio::async_read(socket_of(self), asio::buffer(self->payload), [self](std::error_code e2, size_t) {
          if (e2) return;
          asio::async_write(socket_of(self), asio::buffer(self->reply), [self](std::error_code e3, size_t) {
            if (!e3) self->read();
          });
        });
      });
    }
    static asio::ip::tcp::socket& socket_of(const std::shared_ptr<Session>& s) { return s->socket; }
    asio::ip::tcp::socket socket;
    std::array<uint8_t, kFrameHeaderSize> frame{};
    std::array<uint8_t, kFrameHeaderSize> reply{131};
    std::vector<uint8_t> payload;
  };
  void accept() {
    acceptor_.async_accept([this](std::error_code e, asio::ip::tcp::socket socket) {
      if (e) return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      std::make_shared<Session>(std::move(socket))->read();
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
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

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kTurns = 7;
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

  EchoServer echo;
  const unsigned workers = std::clamp(2 * std::max(1u, std::thread::hardware_concurrency()), 8u, 64u);
  AsioEchoServer asio_echo(workers);
  // The machine may be busy with other work: the three servers are measured in turns of short
  // slices, each ratio from one turn, and the median of the turns is reported with its range.
  std::printf("round trips per second, request type 3 (%d turns of %.2f s per server)\n", kTurns,
              period.count());
  std::printf("%-6s %10s %10s %10s  %-22s %-22s %9s\n", "conns", "tarnwelld", "echo", "asio echo",
              "vs echo: median (range)", "vs asio: median (range)", "cpu us/rt");
  for (int connections : {1, 8, 64}) {
    std::vector<double> server_rates, echo_rates, asio_rates, vs_echo, vs_asio;
    double cpu_seconds = 0, server_trips = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      echo_rates.push_back(measure(echo.port(), connections, period));
      asio_rates.push_back(measure(asio_echo.port(), connections, period));
      const double cpu_before = cpu_time_seconds(pid);
      server_rates.push_back(measure(port, connections, period));
      cpu_seconds += cpu_time_seconds(pid) - cpu_before;
      server_trips += server_rates.back() * period.count();
      vs_echo.push_back(echo_rates.back() > 0 ? server_rates.back() / echo_rates.back() : 0);
      vs_asio.push_back(asio_rates.back() > 0 ? server_rates.back() / asio_rates.back() : 0);
    }
    char echo_text[32], asio_text[32];
    std::snprintf(echo_text, sizeof echo_text, "%3.0f%% (%3.0f-%3.0f%%)", 100 * median(vs_echo),
                  100 * *std::min_element(vs_echo.begin(), vs_echo.end()),
                  100 * *std::max_element(vs_echo.begin(), vs_echo.end()));
    std::snprintf(asio_text, sizeof asio_text, "%3.0f%% (%3.0f-%3.0f%%)", 100 * median(vs_asio),
                  100 * *std::min_element(vs_asio.begin(), vs_asio.end()),
                  100 * *std::max_element(vs_asio.begin(), vs_asio.end()));
    std::printf("%-6d %10.0f %10.0f %10.0f  %-22s %-22s %9.1f\n", connections, median(server_rates),
                median(echo_rates), median(asio_rates), echo_text, asio_text,
                server_trips > 0 ? 1e6 * cpu_seconds / server_trips : 0.0);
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

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
  return 0;
}
