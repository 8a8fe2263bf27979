// The connection engine: start, accept, close, stop.
#include "server/engine/connection_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/identity.h"
#include "server/engine/server_log.h"

namespace tarnwell::server {

namespace {

// Backlog of the listener. Large enough that a burst of clients connecting at once is not met
// with dropped SYNs and their second-long retransmits.
constexpr int kListenBacklog = 128;

// Pause after an accept failure that may pass (descriptors or buffers exhausted).
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

// The pause between stop requested and the stop itself, which lets replies under way leave.
constexpr auto kStopPause = std::chrono::milliseconds(1000);

// Keep-alive: a peer that vanished is noticed after about 15 s of silence.
constexpr int kKeepAliveIdleSeconds = 5;
constexpr int kKeepAliveIntervalSeconds = 1;
constexpr int kKeepAliveProbes = 10;

// Accept failures that say nothing about the listener: the accept loop backs off and goes on.
bool transient_accept_error(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    // Linux passes errors already pending on the new connection to accept.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

void set_int_option(int fd, int level, int name, int value) {
  // Failures leave the system default, which still works.
  (void)setsockopt(fd, level, name, &value, sizeof value);
}

unsigned worker_count(unsigned configured) {
  if (configured != 0) return std::clamp(configured, 1u, ConnectionEngine::kMaxWorkers);
  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(2 * processors, ConnectionEngine::kMinWorkers, ConnectionEngine::kMaxWorkers);
}

}  // namespace

ConnectionEngine::ConnectionEngine(const Dispatcher& dispatcher, ClientTable* client_table)
    : dispatcher_(dispatcher), client_table_(client_table) {}

ConnectionEngine::~ConnectionEngine() {
  stop();
  // Handlers still queued in the io_contexts hold connections; they go with them.
  connections_.clear();
  close_queue_.clear();
  long_pool_.reset();
  workers_.clear();
}

int ConnectionEngine::start(const EngineConfig& config) {
  stop_flag_ = false;
  stop_requested_ = false;
  const unsigned workers = worker_count(config.workers);

  try {
    for (unsigned i = 0; i < workers; ++i) {
      auto worker = std::make_unique<Worker>();
      worker->work.emplace(asio::make_work_guard(worker->io));
      workers_.push_back(std::move(worker));
    }
    long_pool_.emplace(workers);
  } catch (const std::system_error& e) {
    workers_.clear();
    const int error = e.code().value();
    log_line(kLogError, "Create service pool failed, error code %x", static_cast<unsigned>(error));
    last_error_ = error;
    return error;
  }

  int error = 0;
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listen_fd_ < 0) {
    error = errno;
  } else {
    // A restart must not wait for the previous process's connections to leave TIME_WAIT.
    set_int_option(listen_fd_, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = config.address;
    addr.sin_port = htons(config.port);
    if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, kListenBacklog) != 0) {
      error = errno;
    } else {
      socklen_t length = sizeof addr;
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
      bound_port_ = ntohs(addr.sin_port);
    }
  }
  if (error != 0) {
    log_line(kLogError, "Start Tarnwell Server TCP/IP service failed,error code %x, port %d may be used!",
             static_cast<unsigned>(error), static_cast<int>(config.port));
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    last_error_ = error;
    return error;
  }

  try {
    close_thread_ = std::thread([this] { close_loop(); });
    for (auto& worker : workers_) {
      worker->thread = std::thread([&io = worker->io] {
        for (;;) {
          try {
            io.run();
            return;
          } catch (const std::exception&) {
            // A throwing completion handler must not take the worker, or the process, with it.
            log_line(kLogException, "System exception %x.", 0u);
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    last_error_ = e.code().value();
    return last_error_;
  }

  log_notice("Tarnwell Server TCP/IP service on port %d started.", static_cast<int>(config.port));
  running_ = true;
  try {
    accept_thread_ = std::thread([this] { accept_loop(); });
  } catch (const std::system_error& e) {
    running_ = false;
    last_error_ = e.code().value();
    return last_error_;
  }
  return 0;
}

void ConnectionEngine::back_off() {
  std::unique_lock lock(connections_mutex_);
  back_off_event_.wait_for(lock, kAcceptBackOff, [this] { return stop_flag_.load(); });
}

void ConnectionEngine::accept_loop() {
  for (;;) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (stop_flag_) break;
      if (error == EINTR) continue;
      last_error_ = error;
      if (transient_accept_error(error)) {
        log_line(kLogError, "accept failed, error code %x", static_cast<unsigned>(error));
        back_off();
        continue;
      }
      break;  // the listener is gone (stop)
    }
    try {
      accept_one(fd, addr.sin_addr.s_addr);
    } catch (const std::system_error& e) {
      log_line(kLogException, "System exception %x.", static_cast<unsigned>(e.code().value()));
      back_off();
    } catch (const std::exception&) {
      log_line(kLogException, "System exception %x.", 0u);
      back_off();
    }
    if (stop_flag_) break;
  }
  running_ = false;
}

void ConnectionEngine::accept_one(int fd, uint32_t address) {
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
  // Requests and replies are whole frames: waiting to coalesce them only adds latency. Buffer
  // sizes stay with the kernel's autotuning, which grows them further than a fixed size would.
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);

  std::lock_guard lock(connections_mutex_);
  if (stop_flag_) {
    close(fd);
    return;
  }
  // The least busy worker takes the connection, so that connections spread evenly over the
  // workers however long each of them stays.
  size_t chosen = 0;
  for (size_t i = 1; i < workers_.size(); ++i) {
    if (workers_[i]->connections < workers_[chosen]->connections) chosen = i;
  }
  Worker& worker = *workers_[chosen];
  asio::ip::tcp::socket socket(worker.io);
  std::error_code error;
  socket.assign(asio::ip::tcp::v4(), fd, error);
  if (error) {
    close(fd);
    throw std::system_error(error);
  }
  auto connection = std::make_shared<Connection>(worker.io, std::move(socket), *this);
  ClientState& state = connection->state();
  state.connection_id = platform::new_identity();
  state.address = address;
  connection->set_worker(chosen);
  ++worker.connections;
  connection->set_list_key(next_sequence_++);
  connections_.emplace(connection->list_key(), connection);
  connection->set_listed(true);
  if (client_table_ != nullptr) client_table_->add_client(state);
  connection->start();
}

void ConnectionEngine::queue_close(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard lock(connections_mutex_);
    close_queue_.push_back(std::move(connection));
  }
  close_event_.notify_one();
}

void ConnectionEngine::close_loop() {
  std::unique_lock lock(connections_mutex_);
  for (;;) {
    close_event_.wait(lock, [this] { return stop_flag_.load() || !close_queue_.empty(); });
    while (!close_queue_.empty()) {
      std::shared_ptr<Connection> connection = std::move(close_queue_.front());
      close_queue_.pop_front();
      lock.unlock();
      close_connection(connection, false);
      connection.reset();
      lock.lock();
    }
    if (stop_flag_) return;
  }
}

void ConnectionEngine::close_connection(const std::shared_ptr<Connection>& connection, bool now) {
  {
    std::lock_guard lock(connections_mutex_);
    if (!connection->listed()) return;
    connections_.erase(connection->list_key());
    --workers_[connection->worker()]->connections;
    connection->set_listed(false);
  }
  // Unlisted, the connection starts no new request; the lock waits out one still running, so
  // its files are closed only once no handler of the connection can open more.
  {
    std::lock_guard dispatching(connection->dispatch_mutex());
    if (client_table_ != nullptr) client_table_->remove_client(connection->state());
  }
  if (now) {
    connection->close_socket_now();
  } else {
    connection->close_socket();
  }
}

void ConnectionEngine::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (workers_.empty()) return;

  stop_requested_ = true;
  if (running_) std::this_thread::sleep_for(kStopPause);

  {
    std::lock_guard lock(connections_mutex_);
    stop_flag_ = true;
  }
  close_event_.notify_all();
  back_off_event_.notify_all();
  if (close_thread_.joinable()) close_thread_.join();

  for (auto& worker : workers_) {
    worker->work.reset();
    worker->io.stop();
  }
  if (long_pool_) {
    long_pool_->stop();
    long_pool_->join();
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }

  if (listen_fd_ >= 0) {
    // shutdown wakes the accept thread blocked on the listener; the descriptor is closed only
    // after that thread is gone, so its number cannot be reused under it.
    linger no_linger{1, 0};
    (void)setsockopt(listen_fd_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    shutdown(listen_fd_, SHUT_RDWR);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
  running_ = false;

  // No thread runs the io_contexts any more: the remaining sockets close on this thread.
  std::vector<std::shared_ptr<Connection>> remaining;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& [key, connection] : connections_) remaining.push_back(connection);
  }
  for (auto& connection : remaining) close_connection(connection, true);
  std::lock_guard lock(connections_mutex_);
  close_queue_.clear();
}

size_t ConnectionEngine::connection_count() {
  std::lock_guard lock(connections_mutex_);
  return connections_.size();
}

}  // namespace tarnwell::server
