// The engine's request cycle: parsing a header block, running the local source, ending requests.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "web/engine/context.h"

namespace tarnwell::http {

void poll_once(HttpContext& context, int milliseconds) {
  context.now = ::time(nullptr);
  poll_round(context, milliseconds);
  context.children.collect();
}

namespace {

// A parse-stage refusal: the request's extent is unknown, so the connection closes after it.
void refuse(Connection& c, int status, const char* reason) {
  c.parsed = true;
  c.close_after = true;
  send_error(c, status, reason);
}

void parse_request(HttpContext& context, Connection& c) {
  c.reparse = false;
  if (c.drain_remaining > 0) {
    size_t drop = static_cast<size_t>(std::min<uint64_t>(c.drain_remaining, c.request.waiting()));
    c.request.head += drop;
    c.drain_remaining -= drop;
    if (c.request.head == c.request.tail) c.request.clear();
    if (c.drain_remaining > 0) return;
  }
  size_t waiting = c.request.waiting();
  if (waiting == 0) return;
  const char* block = c.request.begin();
  long length = header_block_length(block, waiting);
  if (length == 0) {
    if (waiting == kBufferSize) {
      c.request.clear();
      refuse(c, 400, "Request is too big");
    }
    return;
  }
  if (length < 0 || static_cast<size_t>(length) < kMinHeaderBlock) {
    c.request.clear();
    refuse(c, 400, "Bad request");
    return;
  }
  size_t block_size = static_cast<size_t>(length);
  const char* lf = static_cast<const char*>(std::memchr(block, '\n', block_size));
  size_t line_size = static_cast<size_t>(lf - block);
  size_t line_end = line_size;
  if (line_end > 0 && block[line_end - 1] == '\r') --line_end;
  c.request_line.assign(block, line_end);
  c.header_copy.assign(lf + 1, block_size - line_size - 1);
  c.request.head += block_size;
  if (c.request.head == c.request.tail) c.request.clear();

  RequestLine line;
  switch (parse_request_line(c.request_line, line)) {
    case LineStatus::kOk:
      break;
    case LineStatus::kBadMethod:
      return refuse(c, 501, "Method Not Implemented");
    case LineStatus::kBadVersion:
      return refuse(c, 400, "Bad HTTP version");
    case LineStatus::kVersionNotSupported:
      return refuse(c, 505, "HTTP version not supported");
    case LineStatus::kBadUri:
      return refuse(c, 400, "Bad URI");
  }
  c.method = line.method;
  c.major = line.major;
  c.minor = line.minor;
  c.uri.assign(line.uri);
  c.raw_uri.assign(line.uri);
  parse_headers(c.header_copy.data(), c.header_copy.size(), c.headers);
  c.parsed = true;
  if (c.headers.bad_content_length) return refuse(c, 400, "Bad request");
  // Without chunked decoding the body's end is unknown: answering and closing keeps the next
  // request from being read out of the middle of this one's body.
  if (c.headers.transfer_encoding.present()) return refuse(c, 501, "Transfer-Encoding Not Implemented");
  c.body_remaining = c.headers.body_length.value_or(0);
  decide_request(context, c);
}

bool should_close(const Connection& c) {
  if (c.close_after || c.remote_closed || c.peer_eof || !c.response_has_length) return true;
  if (c.headers.connection.present() && starts_with_nocase(c.headers.connection.view(), "close")) return true;
  return c.major == 0 || c.minor == 0;
}

void reset_request(HttpContext& context, Connection& c) {
  // The part of the body the source left unread must not be taken for the next request.
  c.take_body(c.body_waiting());
  c.drain_remaining = c.body_remaining;
  c.parsed = false;
  c.method = -1;
  c.major = c.minor = 0;
  c.request_line.clear();
  c.header_copy.clear();
  c.headers = Headers{};
  c.uri.clear();
  c.raw_uri.clear();
  c.query.clear();
  c.has_query = false;
  c.path.clear();
  c.path_base = 0;
  c.path_info.clear();
  c.remote_user.clear();
  c.has_remote_user = false;
  c.status = 0;
  c.sent_this_request = 0;
  c.body_remaining = 0;
  c.response_has_length = false;
  c.source_done = false;
  c.header_deadline = context.now + kHeaderTimeoutSeconds;
  c.reparse = c.request.waiting() > 0;
}

// Runs a URI handler: input is the unconsumed body, output the free response space.
class HandlerSource final : public LocalSource {
 public:
  HandlerSource(UriHandler handler, void* user_data) : handler_(handler), user_data_(user_data) {}

  void run(Connection& c) override {
    // An idle handler is called again when body bytes arrive or output room frees up, and
    // otherwise once a second, not on every round that other connections cause.
    if (idle_ && !ready(c) && c.context->now == last_call_) return;
    last_call_ = c.context->now;
    if (c.response.head > 0) c.response.compact();
    if (c.response.free_space() == 0) return;
    size_t input = c.body_waiting();
    CallbackArg arg;
    arg.connection = &c;
    arg.state = state_;
    arg.user_data = user_data_;
    arg.input.data = c.request.begin();
    arg.input.length = input;
    arg.output.buffer = c.response.end();
    arg.output.size = c.response.free_space();
    if (c.body_remaining > input) arg.flags |= MORE_INPUT;
    if (input == kBufferSize) arg.flags |= INPUT_FULL;
    handler_(&arg);
    state_ = arg.state;
    size_t consumed = std::min(arg.input.consumed, input);
    size_t used = std::min(arg.output.used, arg.output.size);
    if (c.status == 0 && used >= 12 && std::memcmp(arg.output.buffer, "HTTP/", 5) == 0) {
      c.status = std::atoi(arg.output.buffer + 9);
    }
    c.take_body(consumed);
    c.response.tail += used;
    if (arg.flags & OUTPUT_DONE) c.source_done = true;
    // A handler that did nothing waits for news (body bytes or output room) instead of being
    // called in a busy loop.
    idle_ = consumed == 0 && used == 0 && !c.source_done;
    last_input_ = c.body_waiting();
    last_free_ = c.response.free_space() + c.response.head;
  }

  bool ready(const Connection& c) const override {
    if (c.response.waiting() == kBufferSize) return false;
    return !idle_ || c.body_waiting() != last_input_ ||
           c.response.free_space() + c.response.head != last_free_;
  }

  void close(Connection& c, bool closed) override {
    if (!closed) return;
    CallbackArg arg;
    arg.connection = &c;
    arg.state = state_;
    arg.user_data = user_data_;
    arg.flags = CONNECTION_CLOSED;
    handler_(&arg);
    state_ = nullptr;
  }

 private:
  UriHandler handler_;
  void* user_data_;
  void* state_ = nullptr;
  bool idle_ = false;
  time_t last_call_ = 0;
  size_t last_input_ = 0;
  size_t last_free_ = 0;
};

}  // namespace

void start_handler(Connection& c, const UriHandlerEntry& entry) {
  c.source = std::make_unique<HandlerSource>(entry.handler, entry.user_data);
}

bool wants_read(const Connection& c) { return read_cap(c) > 0 && c.request.waiting() < kBufferSize; }

size_t read_cap(const Connection& c) {
  if (c.peer_eof || c.remote_closed) return 0;
  if (c.drain_remaining > 0) return static_cast<size_t>(std::min<uint64_t>(c.drain_remaining, kBufferSize));
  if (!c.parsed) return kBufferSize;
  // While a request is served, read only its body: the next request waits in the socket.
  size_t waiting = c.body_waiting();
  if (c.body_remaining <= waiting) return 0;
  return static_cast<size_t>(std::min<uint64_t>(c.body_remaining - waiting, kBufferSize));
}

bool connection_ready(const Connection& c) {
  if (c.reparse) return true;
  if (!c.parsed || !c.source || c.source_done) return false;
  return c.source->ready(c);
}

void process_connection(HttpContext& context, Connection& c) {
  if (!c.parsed) parse_request(context, c);
  if (c.parsed && c.source && !c.source_done && !c.remote_closed) c.source->run(c);
}

bool finish_round(HttpContext& context, Connection& c) {
  if (c.remote_closed || context.now >= c.expiry) return true;
  // Not parsed after this round's parse attempt: the header block is incomplete. A silent or
  // slow client, or an idle keep-alive connection, is closed at the deadline.
  if (!c.parsed) return c.peer_eof || context.now >= c.header_deadline;
  // A body the client can no longer send: the source would wait for it until the expiry.
  if (c.peer_eof && c.body_remaining > c.body_waiting()) return true;
  if (!c.source_done || c.response.waiting() > 0) return false;
  if (should_close(c)) return true;
  end_request(context, c, false);
  reset_request(context, c);
  return c.drain_remaining > kMaxDrain;
}

void end_request(HttpContext& context, Connection& c, bool closing) {
  if (c.parsed) write_access_line(context, c);
  if (c.source) {
    c.source->close(c, !c.source_done);
    c.source.reset();
  }
  if (closing) c.parsed = false;
}

}  // namespace tarnwell::http
