// The engine's socket code: listeners, accept, the poll round, receive and send, TLS sessions.
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "web/engine/context.h"

namespace tarnwell::http {

// A descriptor that is already held is closed before the new one is taken; -1 leaves nothing open.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void SslDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }
void SslDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

namespace {

// This takes the oldest error from OpenSSL's queue, and when the queue is empty falls back to
// errno, for failures that happened in the socket layer.
const char* ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return std::strerror(errno);
  const char* text = ERR_reason_error_string(e);
  return text ? text : "unknown SSL error";
}

// Opens one listening port on every local IPv4 address; an invalid socket on failure.
UniqueFd open_listening_port(HttpContext& context, int port) {
  errno = EINVAL;  // what an out-of-range port reports
  // With an out-of-range port no socket call runs, and -1 makes the check below fail with the
  // EINVAL preset above. Non-blocking and close-on-exec are set atomically at creation.
  UniqueFd fd(port > 0 && port <= 65535 ? ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1);
  int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // SO_REUSEADDR lets a restart bind the port while old connections linger in TIME_WAIT. The
  // conditions short-circuit, so the errno that is logged belongs to the step that failed.
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    engine_log(context, nullptr, 2, "open_listening_port(%d): %s", port, std::strerror(errno));
    return UniqueFd();
  }
  return fd;
}

// Handshake step of a TLS connection; false when it failed for good.
bool continue_handshake(HttpContext& context, Connection& c) {
  // The flag and the error queue are cleared so that both reflect only this attempt. WANT_READ and
  // WANT_WRITE are not failures: poll_round waits for the direction OpenSSL asked for and the
  // handshake resumes in a later round.
  c.ssl_wants_write = false;
  ERR_clear_error();
  int r = SSL_accept(c.ssl.get());
  if (r == 1) {
    c.handshake_done = true;
    return true;
  }
  int e = SSL_get_error(c.ssl.get(), r);
  if (e == SSL_ERROR_WANT_READ) return true;
  if (e == SSL_ERROR_WANT_WRITE) {
    c.ssl_wants_write = true;
    return true;
  }
  engine_log(context, &c, 2, "SSL_accept error %d", e);
  return false;
}

// The descriptor is owned from the first line, so every early return closes it: an ACL refusal, an
// allocation failure or an SSL setup failure. The Connection itself receives the descriptor only
// once setup has succeeded.
void add_socket(HttpContext& context, const Listener& listener, int fd, const sockaddr_in& peer) {
  UniqueFd sock(fd);
  if (!acl_allows(context, ntohl(peer.sin_addr.s_addr))) return;  // closed at once
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

  std::unique_ptr<Connection> c;
  try {
    c = std::make_unique<Connection>();
  } catch (const std::bad_alloc&) {
    engine_log(context, nullptr, 2, "add_socket: calloc: %s", std::strerror(ENOMEM));
    return;
  }
  c->context = &context;
  c->peer = peer;
  ::inet_ntop(AF_INET, &peer.sin_addr, c->peer_text, sizeof(c->peer_text));
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) c->local_port = ntohs(local.sin_port);
  // `expiry` limits idleness in the middle of a response, and `header_deadline` limits how long
  // the client has to deliver a complete header block; service also applies it to an unfinished
  // TLS handshake.
  c->birth = context.now;
  c->expiry = context.now + kExpirySeconds;
  c->header_deadline = context.now + kHeaderTimeoutSeconds;

  if (listener.ssl) {
    c->ssl.reset(SSL_new(context.ssl_context.get()));
    if (!c->ssl) {
      engine_log(context, nullptr, 2, "add_socket: SSL_new: %s", ssl_error_text());
      return;
    }
    if (SSL_set_fd(c->ssl.get(), fd) != 1) {
      engine_log(context, nullptr, 2, "add_socket: SSL_set_fd: %s", ssl_error_text());
      return;
    }
    // Partial writes let SSL_write report a part sent, as send does. A moving buffer is accepted
    // because a retry may pass a different address once the response buffer has moved.
    SSL_set_mode(c->ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    c->handshake_done = false;
    // The first handshake step runs at once, because the client's hello may already have arrived.
    if (!continue_handshake(context, *c)) return;
  }
  c->fd = std::move(sock);
  // The list and `active` change only under context.lock, as they also do in poll_round's removal.
  std::lock_guard<std::mutex> guard(context.lock);
  context.connections.push_back(std::move(c));
  ++context.active;
}

// The listener is non-blocking, so the loop drains the backlog until EAGAIN. Once kMaxConnections
// is reached it stops, and the remaining clients wait in the kernel backlog. EINTR, ECONNABORTED
// and EPROTO concern a single client, so accepting simply continues.
void accept_connections(HttpContext& context, const Listener& listener) {
  while (context.active < kMaxConnections) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: the listener stays readable, so rest instead of spinning.
      engine_log(context, nullptr, 2, "add_socket: %s", std::strerror(errno));
      // poll_round leaves the listeners out of the poll until this time has passed.
      context.accept_resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptBackoffMs);
      return;
    }
    // Only IPv4 peers are kept; any other family is closed without a reply.
    if (peer.sin_family != AF_INET) {
      ::close(fd);
      continue;
    }
    add_socket(context, listener, fd, peer);
  }
}

// Unread bytes move to the front only when something was consumed and less than half the buffer
// (32768 bytes) is free, which keeps copies rare. The early return matters: recv with a length of
// 0 returns 0, which would be taken as the peer's EOF.
void receive(HttpContext& context, Connection& c) {
  if (c.request.head > 0 && c.request.free_space() < kBufferSize / 2) c.request.compact();
  size_t cap = std::min(read_cap(c), c.request.free_space());
  if (cap == 0) return;
  long n;
  if (c.ssl) {
    ERR_clear_error();
    // SSL_read takes an int length, hence the cap at 1 << 30.
    int r = SSL_read(c.ssl.get(), c.request.end(), static_cast<int>(std::min<size_t>(cap, 1 << 30)));
    if (r <= 0) {
      int e = SSL_get_error(c.ssl.get(), r);
      if (e == SSL_ERROR_WANT_READ) return;
      if (e == SSL_ERROR_WANT_WRITE) {
        c.ssl_wants_write = true;
        return;
      }
      // A clean TLS close (close_notify) counts as EOF, and any other error as a broken
      // connection. poll_round lingers only when neither flag is set.
      if (e == SSL_ERROR_ZERO_RETURN) {
        c.peer_eof = true;
      } else {
        c.remote_closed = true;
      }
      return;
    }
    n = r;
  } else {
    n = ::recv(c.fd.get(), c.request.end(), cap, 0);
    if (n == 0) {
      c.peer_eof = true;
      return;
    }
    if (n < 0) {
      // EAGAIN, EWOULDBLOCK and EINTR leave the connection as it is for the next round.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.remote_closed = true;
      return;
    }
  }
  c.request.tail += static_cast<size_t>(n);
  c.received_total += static_cast<uint64_t>(n);
  context.bytes_received += static_cast<uint64_t>(n);
  c.expiry = context.now + kExpirySeconds;
}

// Sends begin at the unsent head; a partial send only advances head. Once everything is out the
// buffer is cleared, so the next response starts at the front. Either WANT result just retries
// when poll reports readiness.
void send_waiting(HttpContext& context, Connection& c) {
  size_t waiting = c.response.waiting();
  if (waiting == 0) return;
  long n;
  if (c.ssl) {
    ERR_clear_error();
    int r = SSL_write(c.ssl.get(), c.response.begin(), static_cast<int>(waiting));
    if (r <= 0) {
      int e = SSL_get_error(c.ssl.get(), r);
      if (e == SSL_ERROR_WANT_WRITE) return;
      if (e == SSL_ERROR_WANT_READ) return;
      c.remote_closed = true;
      return;
    }
    n = r;
  } else {
    // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE on this send, in addition to the
    // process-wide ignore in create_context.
    n = ::send(c.fd.get(), c.response.begin(), waiting, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.remote_closed = true;
      return;
    }
  }
  c.response.head += static_cast<size_t>(n);
  if (c.response.head == c.response.tail) c.response.clear();
  c.sent_total += static_cast<uint64_t>(n);
  c.sent_this_request += static_cast<uint64_t>(n);
  context.bytes_sent += static_cast<uint64_t>(n);
  c.expiry = context.now + kExpirySeconds;
}

// Reads and drops what a closing client still sends; true when the connection can go.
bool linger(HttpContext& context, Connection& c) {
  // The connection can go once the linger time is over, on the peer's EOF, or on a hard error.
  // Received bytes land in the request buffer that start_linger cleared, and they are discarded.
  // EAGAIN keeps the connection lingering.
  if (context.now >= c.linger_until) return true;
  ssize_t n = ::recv(c.fd.get(), c.request.data.get(), kBufferSize, 0);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// close_notify is sent only after a finished handshake. SHUT_WR sends FIN so the client sees the
// reply end, while the read side stays open for linger to drain.
void start_linger(HttpContext& context, Connection& c) {
  if (c.ssl && c.handshake_done) SSL_shutdown(c.ssl.get());
  ::shutdown(c.fd.get(), SHUT_WR);
  c.request.clear();
  c.lingering = true;
  c.linger_until = context.now + kLingerSeconds;
}

// One connection's share of a round; false when the connection must be closed.
bool service(HttpContext& context, Connection& c, short revents) {
  if (c.ssl && !c.handshake_done) {
    if (revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)) {
      if (!continue_handshake(context, c)) return false;
    }
    if (!c.handshake_done) return context.now < c.header_deadline;
  }
  // Bytes OpenSSL has already decrypted leave the socket quiet. Without the SSL_pending check they
  // would wait until the peer sent more.
  bool readable = (revents & (POLLIN | POLLHUP | POLLERR)) || (c.ssl && SSL_pending(c.ssl.get()) > 0);
  if (readable) receive(context, c);
  // A pipelined request can follow a finished one at once; a few passes keep one client from
  // holding the round.
  for (int pass = 0; pass < 4; ++pass) {
    process_connection(context, c);
    send_waiting(context, c);
    if (finish_round(context, c)) return false;
    if (!c.reparse) break;
  }
  return true;
}

}  // namespace

// memmove is needed because the source and destination can overlap. Example: head 10 and tail 25
// move 15 bytes, leaving head 0 and tail 15.
void ByteBuffer::compact() {
  if (head == 0) return;
  size_t n = tail - head;
  if (n > 0) std::memmove(data.get(), data.get() + head, n);
  head = 0;
  tail = n;
}

// Clearing the list closes every listening descriptor through UniqueFd.
void close_listeners(HttpContext& context) { context.listeners.clear(); }

// Example: "8080,8443s" opens 8080 as plain and 8443 as TLS, since atoi stops at the "s". Text
// that atoi reads as 0 is refused by open_listening_port, and the process ends.
void open_listeners(HttpContext& context, const char* ports) {
  close_listeners(context);
  for_each_item(ports, [&](std::string_view item) {
    std::string text(item);
    int port = std::atoi(text.c_str());
    bool ssl = text.back() == 's';
    if (ssl && !context.ssl_context) fatal(context, "cannot add SSL socket, please specify certificate file");
    UniqueFd fd = open_listening_port(context, port);
    if (!fd) fatal(context, "cannot open port %d", port);
    try {
      context.listeners.push_back(Listener{std::move(fd), ssl, port});
    } catch (const std::bad_alloc&) {
      fatal(context, "cannot allocate listener");
    }
  });
}

// The certificate and the private key are both read from the same PEM file. The context is
// replaced only after both have loaded; a failure ends the process.
void set_ssl_certificate(HttpContext& context, const char* pem_file) {
  if (!pem_file) return;  // sessions already made keep their own reference
  OPENSSL_init_ssl(0, nullptr);
  std::unique_ptr<SSL_CTX, SslDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) fatal(context, "SSL_CTX_new error");
  if (SSL_CTX_use_certificate_file(ctx.get(), pem_file, SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), pem_file, SSL_FILETYPE_PEM) != 1) {
    fatal(context, "cannot open %s", pem_file);
  }
  context.ssl_context = std::move(ctx);
}

// The poll array holds the listeners first (only while accepting), then one entry per connection,
// then the source descriptors. `owner` covers only the first two parts, with null for listeners.
// The timeout drops to 0 when a connection can already make progress.
void poll_round(HttpContext& context, int milliseconds) {
  auto& fds = context.poll_fds;
  auto& owner = context.poll_owner;
  fds.clear();
  owner.clear();
  bool accepting = context.active < kMaxConnections && std::chrono::steady_clock::now() >= context.accept_resume;
  if (accepting) {
    for (const Listener& l : context.listeners) {
      fds.push_back(pollfd{l.fd.get(), POLLIN, 0});
      owner.push_back(nullptr);
    }
  }
  size_t listener_count = fds.size();
  int timeout = milliseconds;
  for (auto& cp : context.connections) {
    Connection& c = *cp;
    short events = 0;
    if (c.lingering) {
      events = POLLIN;
    } else if (c.ssl && !c.handshake_done) {
      events = c.ssl_wants_write ? POLLOUT : POLLIN;
    } else {
      if (wants_read(c)) events |= POLLIN;
      if (c.response.waiting() > 0 || c.ssl_wants_write) events |= POLLOUT;
      if (connection_ready(c) || (c.ssl && SSL_pending(c.ssl.get()) > 0)) timeout = 0;
    }
    fds.push_back(pollfd{c.fd.get(), events, 0});
    owner.push_back(&c);
  }
  // The descriptors of local sources (a CGI socket, a command's pipe) only wake the round: every
  // connection is processed in it, and a source reads its descriptor without blocking.
  size_t connection_end = fds.size();
  for (auto& cp : context.connections) {
    Connection& c = *cp;
    if (c.lingering || !c.parsed || !c.source || c.source_done) continue;
    short events = 0;
    int fd = c.source->watch_fd(c, &events);
    if (fd >= 0 && events != 0) fds.push_back(pollfd{fd, events, 0});
  }
  // Time-outs are checked every round; with nothing to do a round still ends within the tick.
  int n = ::poll(fds.data(), fds.size(), timeout);
  if (n < 0) {
    // A poll failure other than EINTR sleeps for the tick instead of spinning.
    if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return;
  }
  // `now` is refreshed after the wait, so every deadline and expiry set in this round uses the
  // same time.
  context.now = ::time(nullptr);

  // Connections first, in the order polled: accepting may add to the list.
  for (size_t i = listener_count; i < connection_end; ++i) {
    // The owner pointers stay valid because nothing is removed or accepted until this loop has
    // finished.
    Connection& c = *owner[i];
    if (c.lingering) {
      c.dead = linger(context, c);
      continue;
    }
    if (!service(context, c, fds[i].revents)) {
      // Unread input is checked before end_request. Lingering happens only when the client may
      // still be sending and has not closed its side.
      bool unread = c.request.waiting() > 0 || c.body_remaining > 0 || c.drain_remaining > 0;
      end_request(context, c, true);
      if (unread && !c.remote_closed && !c.peer_eof) {
        start_linger(context, c);
      } else {
        c.dead = true;
      }
    }
  }
  // Dead connections are swapped with the last entry, so the list does not keep its order. They
  // are moved out under the lock and destroyed after it is released.
  std::vector<std::unique_ptr<Connection>> dead;
  {
    std::lock_guard<std::mutex> guard(context.lock);
    auto& list = context.connections;
    for (size_t i = 0; i < list.size();) {
      if (list[i]->dead) {
        dead.push_back(std::move(list[i]));
        list[i] = std::move(list.back());
        list.pop_back();
        --context.active;
      } else {
        ++i;
      }
    }
  }
  dead.clear();  // sockets close and buffers go outside the lock
  // Index i of the poll array matches listener i because the listeners were pushed first in the
  // same order.
  for (size_t i = 0; i < listener_count; ++i) {
    // A handler may have changed `ports` during the round: accept only on listeners still open.
    if ((fds[i].revents & POLLIN) && i < context.listeners.size() && context.listeners[i].fd.get() == fds[i].fd) {
      accept_connections(context, context.listeners[i]);
    }
  }
}

}  // namespace tarnwell::http
