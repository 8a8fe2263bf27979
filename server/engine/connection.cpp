// One client connection: receive, dispatch, reply.
#include "server/engine/connection.h"

#include <exception>
#include <system_error>
#include <utility>

#include "server/engine/server_log.h"
#include "server/protocol/dispatcher.h"
#include "server/protocol/long_requests.h"

namespace tarnwell::server {

namespace {

// A completion handler of a connection's socket that continues the connection's own chain of
// operations. As a continuation, an operation that completes at once (data already there) is
// completed in the same turn of the worker instead of going round its queue.
template <typename Function>
class Continuation {
 public:
  explicit Continuation(Function function) : function_(std::move(function)) {}
  void operator()(const std::error_code& error, size_t bytes) { function_(error, bytes); }
  friend bool asio_handler_is_continuation(Continuation*) { return true; }

 private:
  Function function_;
};

}  // namespace

Connection::Connection(asio::io_context& io, asio::ip::tcp::socket socket, ConnectionHost& host)
    : io_(io), socket_(std::move(socket)), host_(host) {
  // Direct writes must never block the worker; asynchronous operations are not affected.
  std::error_code error;
  socket_.non_blocking(true, error);
  direct_writes_ = !error;
}

void Connection::start() {
  asio::post(io_, [self = shared_from_this()] { self->receive_next(); });
}

void Connection::fail() {
  if (!close_queued_.exchange(true)) host_.queue_close(shared_from_this());
}

void Connection::receive_next() {
  if (!listed() || receiving_) return;
  if (free_tokens_ == 0 || queued_bytes_ >= kMaxQueuedReplyBytes) {
    paused_ = true;
    return;
  }
  paused_ = false;
  --free_tokens_;
  receiving_ = true;
  read_more();
}

void Connection::read_more() {
  const FrameAssembler::Target target = assembler_.next_receive_target();
  const std::array<asio::mutable_buffer, 2> buffers = {
      asio::buffer(target.first.data(), target.first.size()),
      asio::buffer(target.second.data(), target.second.size())};
  socket_.async_read_some(
      buffers, Continuation([self = shared_from_this()](const std::error_code& error, size_t bytes) {
        self->on_read(error, bytes);
      }));
}

void Connection::on_read(const std::error_code& error, size_t bytes) {
  if (!listed()) return;
  if (error || bytes == 0) {
    // A connection whose very first receive fails was broken before it sent anything: worth a
    // word on the console (a peer that merely closes is not).
    if (first_receive_ && error && error != asio::error::eof) {
      console_line("WSARecv() Failed: %d\n", error.value());
    }
    fail();
    return;
  }
  first_receive_ = false;
  switch (assembler_.on_received(bytes)) {
    case FrameAssembler::Progress::kNeedMore:
      read_more();
      return;
    case FrameAssembler::Progress::kOversize:
      fail();
      return;
    case FrameAssembler::Progress::kComplete:
      break;
  }
  // The next receive waits for the reply, which keeps one connection's requests in order.
  FrameAssembler::Frame frame = assembler_.take_frame();
  if (may_take_long(Request{frame.header, frame.payload.span()})) {
    // A folder walk or a large transfer would keep this worker's other connections waiting.
    asio::post(host_.long_requests(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      std::optional<Message> reply;
      if (!self->handle(std::move(frame), &reply)) return;
      asio::post(self->io_, [self, reply = std::move(reply)]() mutable {
        self->on_dispatched(std::move(reply));
      });
    });
    return;
  }
  // Quick requests are handled here, on the worker that received them: handing them to another
  // thread would cost a wake-up and a context switch each, more than most handlers take.
  std::optional<Message> reply;
  if (handle(std::move(frame), &reply)) on_dispatched(std::move(reply));
}

bool Connection::handle(FrameAssembler::Frame frame, std::optional<Message>* reply) {
  std::lock_guard lock(dispatch_mutex_);
  if (!listed()) return false;
  const Request request{frame.header, frame.payload.span()};
  try {
    *reply = host_.dispatcher().dispatch(request, state_);
  } catch (const std::system_error& e) {
    // A handler that throws (out of memory, a bug) costs its connection, not the process.
    log_line(kLogException, "System exception %x.", static_cast<unsigned>(e.code().value()));
    fail();
    return false;
  } catch (const std::exception&) {
    log_line(kLogException, "System exception %x.", 0u);
    fail();
    return false;
  }
  return true;  // the request's buffer goes back with the frame, before the reply waits
}

void Connection::on_dispatched(std::optional<Message> reply) {
  receiving_ = false;
  if (!listed()) return;
  if (reply) {
    if (reply->payload.size() > kMaxReplyPayload) {
      // A reply that cannot travel in one frame would leave the client waiting forever.
      fail();
      return;
    }
    QueuedReply queued;
    reply->header.payload_length = static_cast<uint32_t>(reply->payload.size());
    encode_header(reply->header, queued.header);
    queued.payload = std::move(reply->payload);
    queued_bytes_ += kFrameHeaderSize + queued.payload.size();
    replies_.push_back(std::move(queued));  // keeps the token of the request
    write_next();
  } else {
    ++free_tokens_;
  }
  receive_next();
}

void Connection::write_next() {
  while (replies_in_write_ == 0 && !replies_.empty()) {
    // Two writes in flight on one socket would interleave their bytes: one write takes the
    // replies queued so far, in order.
    write_buffers_.clear();
    size_t bytes = 0;
    for (auto& reply : replies_) {
      if (replies_in_write_ == kMaxRepliesPerWrite) break;
      write_buffers_.push_back(asio::buffer(reply.header));
      if (!reply.payload.empty()) {
        write_buffers_.push_back(asio::buffer(reply.payload.data(), reply.payload.size()));
      }
      bytes += kFrameHeaderSize + reply.payload.size();
      ++replies_in_write_;
    }
    // The socket usually takes a reply at once. Written here, it costs no trip through the
    // scheduler, which would queue the completion of even an immediate write.
    std::error_code error;
    const size_t written = direct_writes_ ? socket_.write_some(write_buffers_, error) : 0;
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error.clear();
    }
    if (error) {
      fail();
      return;
    }
    if (written < bytes) {
      write_rest(written);
      return;
    }
    finish_write();
  }
}

void Connection::write_rest(size_t written) {
  // Drop what the kernel took; the rest goes in the one asynchronous write of the connection.
  auto first = write_buffers_.begin();
  while (written >= first->size()) {
    written -= first->size();
    ++first;
  }
  *first += written;
  write_buffers_.erase(write_buffers_.begin(), first);
  asio::async_write(socket_, write_buffers_,
                    Continuation([self = shared_from_this()](const std::error_code& error, size_t) {
                      self->on_written(error);
                    }));
}

void Connection::finish_write() {
  for (; replies_in_write_ > 0; --replies_in_write_) {
    queued_bytes_ -= kFrameHeaderSize + replies_.front().payload.size();
    replies_.pop_front();
    ++free_tokens_;
  }
}

void Connection::on_written(const std::error_code& error) {
  if (!listed()) return;
  if (error) {
    fail();
    return;
  }
  finish_write();
  write_next();
  if (paused_) receive_next();
}

void Connection::close_socket() {
  asio::post(io_, [self = shared_from_this()] { self->close_socket_now(); });
}

void Connection::close_socket_now() {
  std::error_code ignored;
  // Pending operations complete with an error and find the connection unlisted; the queued
  // replies go back to the pool with the last of them.
  socket_.close(ignored);
}

}  // namespace tarnwell::server
