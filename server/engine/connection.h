// One accepted client connection on Asio: frame assembly, dispatch, and replies written in request
// order: at once when the socket takes them, else by one async_write at a time.
//
// A connection belongs to one worker: its socket operations, and the dispatch of its quick
// requests, run on that worker's io_context, which one thread runs, so they never run at once (the
// worker is the connection's strand). Requests that may take long run on the engine's pool for
// them, and their replies come back to the worker. The 32 frame contexts of a connection are 32 tokens: the receive
// and its dispatch hold one, each queued reply holds one until it is written. With no token free,
// or too many reply bytes waiting for a client that does not read, the connection stops receiving
// until a write completes, so no thread ever sleeps waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "server/engine/frame_assembler.h"
#include "server/protocol/client_state.h"
#include "server/protocol/message.h"

namespace tarnwell::server {

class Connection;
class Dispatcher;

// What a connection needs from its engine.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const Dispatcher& dispatcher() const = 0;
  // Where requests that may take long are handled.
  virtual asio::thread_pool& long_requests() = 0;
  // Queues the connection for the close thread.
  virtual void queue_close(std::shared_ptr<Connection> connection) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Frame contexts of a connection: how many replies may be under way at once.
  static constexpr int kContexts = 32;
  // Reply bytes queued for a client before the connection stops reading its requests.
  static constexpr size_t kMaxQueuedReplyBytes = 4 * 1024 * 1024;
  // Replies gathered into one write.
  static constexpr size_t kMaxRepliesPerWrite = 16;

  // io: the io_context of the worker that owns the connection (the socket's own).
  Connection(asio::io_context& io, asio::ip::tcp::socket socket, ConnectionHost& host);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Posts the first receive. The connection must be listed.
  void start();

  // Whether the connection is on the engine's connection list; every completion checks it first.
  bool listed() const { return listed_.load(std::memory_order_acquire); }
  void set_listed(bool listed) { listed_.store(listed, std::memory_order_release); }

  // Its place on the engine's connection list (accept order); set once before it is listed.
  uint64_t list_key() const { return list_key_; }
  void set_list_key(uint64_t key) { list_key_ = key; }

  // The worker that owns it; set once before it is listed.
  size_t worker() const { return worker_; }
  void set_worker(size_t worker) { worker_ = worker; }

  // The login and mount state. Used by the dispatch of this connection's requests, and by the
  // registry at accept and (under dispatch_mutex) at close.
  ClientState& state() { return state_; }

  // Held while a request of this connection is dispatched, and by the close thread while it
  // removes the client row, so that the row is never removed under a running handler.
  std::mutex& dispatch_mutex() { return dispatch_mutex_; }

  // Graceful close of the socket, posted to its worker (the close thread calls it).
  void close_socket();
  // The same, on the calling thread: only when no thread runs the io_context (engine stop).
  void close_socket_now();

 private:
  struct QueuedReply {
    std::array<uint8_t, kFrameHeaderSize> header;
    PayloadBuffer payload;
  };

  // All of these run on the connection's worker.
  void receive_next();
  void read_more();
  void on_read(const std::error_code& error, size_t bytes);
  void on_dispatched(std::optional<Message> reply);
  void write_next();
  // Hands what a direct write left over to an asynchronous write.
  void write_rest(size_t written);
  // Releases the replies of the write just finished and their tokens.
  void finish_write();
  void on_written(const std::error_code& error);

  // Runs the handler of a request: on the worker, or on the pool for long requests. False when
  // no reply is to follow (the connection is closing).
  bool handle(FrameAssembler::Frame frame, std::optional<Message>* reply);

  // Queues the connection for the close thread once.
  void fail();

  asio::io_context& io_;
  asio::ip::tcp::socket socket_;
  ConnectionHost& host_;
  uint64_t list_key_ = 0;
  size_t worker_ = 0;
  std::atomic<bool> listed_{false};
  std::atomic<bool> close_queued_{false};
  bool direct_writes_ = false;  // the socket is non-blocking: replies are first written at once

  std::mutex dispatch_mutex_;
  ClientState state_;  // see state()

  // State of the worker's thread.
  FrameAssembler assembler_;
  int free_tokens_ = kContexts;
  bool first_receive_ = true;
  bool receiving_ = false;  // a receive or its dispatch is under way (holds a token)
  bool paused_ = false;     // a receive is due but waits for a token or for the queue to drain
  std::deque<QueuedReply> replies_;
  size_t queued_bytes_ = 0;
  size_t replies_in_write_ = 0;  // replies at the front of replies_ that the write in flight covers
  std::vector<asio::const_buffer> write_buffers_;
};

}  // namespace tarnwell::server
