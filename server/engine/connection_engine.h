// The TCP side of the file server: the listener and its accept thread, the worker pool, the close
// thread with its queue, and the list of open connections.
//
// Each worker is a thread running an io_context of its own, and each connection belongs to one
// worker (the one with the fewest connections when it was accepted), which does all of its
// socket work and handles its quick requests. An event is then handled by the thread that waited
// for it: one io_context shared by every worker hands the network wait to another thread on
// nearly every event, and that wake-up costs more than the small requests themselves. Requests
// that may take long (folder walks, large transfers) go to a pool of their own, so that a
// worker's other connections do not wait behind them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "server/engine/client_table.h"
#include "server/engine/connection.h"

namespace tarnwell::server {

class Dispatcher;

struct EngineConfig {
  uint32_t address = 0;  // IPv4, network byte order; 0 = all interfaces
  uint16_t port = 6260;  // host order; 0 picks a free port (tests)
  unsigned workers = 0;  // 0: twice the processors, clamped to 8-64
};

class ConnectionEngine final : public ConnectionHost {
 public:
  static constexpr unsigned kMinWorkers = 8;
  static constexpr unsigned kMaxWorkers = 64;

  // client_table may be null (no registry: no client rows).
  ConnectionEngine(const Dispatcher& dispatcher, ClientTable* client_table);
  ~ConnectionEngine() override;
  ConnectionEngine(const ConnectionEngine&) = delete;
  ConnectionEngine& operator=(const ConnectionEngine&) = delete;

  // Starts listening and serving. 0 on success, else the errno of the step that failed (already
  // logged). Called once.
  [[nodiscard]] int start(const EngineConfig& config);

  // Stops serving: workers, then the listener and the accept thread, then the connections still
  // open. Safe to call more than once and on an engine that never started.
  void stop();

  bool running() const { return running_.load(); }
  // The port listened on (useful when started with port 0).
  uint16_t port() const { return bound_port_; }
  // Open connections now.
  size_t connection_count();
  // The error of the last failed start step or accept.
  int last_error() const { return last_error_.load(); }

  // ConnectionHost
  const Dispatcher& dispatcher() const override { return dispatcher_; }
  void queue_close(std::shared_ptr<Connection> connection) override;
  asio::thread_pool& long_requests() override { return *long_pool_; }

 private:
  void accept_loop();
  void accept_one(int fd, uint32_t address);
  void close_loop();
  // Takes a connection off the list, removes its client row, closes its socket. now: the
  // io_context is not running, so the socket is closed on this thread.
  void close_connection(const std::shared_ptr<Connection>& connection, bool now);
  void back_off();

  const Dispatcher& dispatcher_;
  ClientTable* client_table_;

  struct Worker {
    Worker() : io(1) {}
    asio::io_context io;  // run by this worker's thread only
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    size_t connections = 0;  // guarded by connections_mutex_
  };
  // Created by start, joined by stop, destroyed with the engine.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<asio::thread_pool> long_pool_;  // as many threads as workers
  std::thread accept_thread_;
  std::thread close_thread_;
  int listen_fd_ = -1;
  uint16_t bound_port_ = 0;

  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> last_error_{0};
  bool stopped_ = false;  // stop() has run; only the thread that calls start and stop uses it

  // The connections lock guards connections_, close_queue_ and the creation of a connection; the
  // registry's list lock may be taken inside it (client rows), never the other way round.
  std::mutex connections_mutex_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;  // by accept order
  uint64_t next_sequence_ = 0;
  std::deque<std::shared_ptr<Connection>> close_queue_;
  std::condition_variable close_event_;
  std::condition_variable back_off_event_;  // wakes a backing-off accept thread at stop
};

}  // namespace tarnwell::server
