// The client library: blocking sockets with a time-out on every exchange.
#include "client/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "server/protocol/name_list.h"

namespace tarnwell::client {

namespace {

using Clock = std::chrono::steady_clock;

// Formats a failure as "what: message" using strerror. Callers pass an errno they saved earlier,
// because later calls can overwrite errno.
std::string errno_text(const char* what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// Returns the milliseconds left until deadline for poll, truncated and clamped at 0. With 0.7 ms
// left this returns 0, so poll returns at once and the send and receive loops treat that as a
// time-out.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Login payloads are at least this long: sub-type and a 256-unit user name field.
constexpr size_t kLoginPayload = 516;

}  // namespace

// Destruction closes the socket, so a Client owns at most one descriptor at a time.
Client::~Client() { close(); }

// Can be called any number of times. Afterwards fd_ is -1, and connected(), send_request and
// read_reply report not connected.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Tries each IPv4 address from getaddrinfo in order until one connects within timeout_. Any
// earlier connection is closed and error_ cleared first, so a failure leaves error_ describing
// only this attempt.
bool Client::connect(const std::string& host, uint16_t port) {
  close();
  error_.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the server listens on IPv4
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error_ = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  int last_error = 0;
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    // The socket stays non-blocking after connecting, which is why send_all and recv_all handle
    // EAGAIN by polling instead of blocking.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    // A non-blocking connect normally returns EINPROGRESS. If the socket becomes writable within
    // timeout_, the handshake has ended, and SO_ERROR tells success from refusal.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(timeout_.count())) == 1) {
        int so_error = 0;
        socklen_t length = sizeof so_error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
        rc = so_error == 0 ? 0 : -1;
        // errno is set here so that the shared failure path below records the real cause, or
        // ETIMEDOUT, in last_error.
        errno = so_error;
      } else {
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    if (rc != 0) {
      last_error = errno;
      ::close(fd);
      continue;
    }
    const int one = 1;
    // Each request goes out in two writes, header then payload, so Nagle's delay is turned off to
    // keep the second write from waiting.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
  }
  freeaddrinfo(found);
  // last_error holds the cause from the last address tried; causes from earlier addresses are not
  // kept.
  if (fd_ < 0) {
    error_ = errno_text(("cannot connect to " + host + ":" + service).c_str(), last_error);
    return false;
  }
  return true;
}

// One deadline covers the whole buffer, not each send, so a peer that accepts a byte at a time
// still fails once timeout_ has passed in total. MSG_NOSIGNAL turns a closed peer into an EPIPE
// error instead of SIGPIPE.
bool Client::send_all(const uint8_t* data, size_t size) {
  const Clock::time_point deadline = Clock::now() + timeout_;
  while (size > 0) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
        error_ = "timed out sending to the server";
        // Every failure closes the socket, because part of a frame may already be on the wire and
        // the stream could no longer be framed.
        close();
        return false;
      }
      continue;
    }
    error_ = errno_text("send failed", errno);
    close();
    return false;
  }
  return true;
}

// Mirrors send_all: it fills exactly size bytes under one deadline, and on any failure it sets
// error_ and closes.
bool Client::recv_all(uint8_t* data, size_t size) {
  const Clock::time_point deadline = Clock::now() + timeout_;
  while (size > 0) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // A recv of 0 into a non-empty buffer means the server shut the connection, so a frame cut
    // short this way is never returned.
    if (n == 0) {
      error_ = "the server closed the connection";
      close();
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, remaining_ms(deadline)) <= 0) {
        error_ = "timed out waiting for the server's reply";
        close();
        return false;
      }
      continue;
    }
    error_ = errno_text("receive failed", errno);
    close();
    return false;
  }
  return true;
}

// The payload length is checked against kMaxRequestPayload before anything is sent, so an
// oversized request fails with the connection still open. Header and payload then go out in two
// send_all calls, each with its own deadline.
bool Client::send_request(int32_t type, uint64_t handle, std::span<const uint8_t> payload) {
  if (fd_ < 0) {
    error_ = "not connected";
    return false;
  }
  if (payload.size() > server::kMaxRequestPayload) {
    error_ = "request payload too large";
    return false;
  }
  FrameHeader header;
  header.type = type;
  header.payload_length = static_cast<uint32_t>(payload.size());
  header.datastore_handle = handle;
  std::array<uint8_t, server::kFrameHeaderSize> bytes;
  server::encode_header(header, bytes);
  return send_all(bytes.data(), bytes.size()) && send_all(payload.data(), payload.size());
}

std::optional<Reply> Client::read_reply() {
  if (fd_ < 0) {
    error_ = "not connected";
    return std::nullopt;
  }
  std::array<uint8_t, server::kFrameHeaderSize> bytes;
  if (!recv_all(bytes.data(), bytes.size())) return std::nullopt;
  Reply reply;
  reply.header = server::decode_header(bytes);
  // Checked before resize, so a bad length in a header cannot make the client allocate more than
  // kMaxReplyPayload bytes. The rest of that frame stays unread, which is why the connection is
  // closed.
  if (reply.header.payload_length > kMaxReplyPayload) {
    error_ = "the server sent a frame longer than the protocol allows";
    close();
    return std::nullopt;
  }
  reply.payload.resize(reply.header.payload_length);
  if (!recv_all(reply.payload.data(), reply.payload.size())) return std::nullopt;
  return reply;
}

// The connection carries one exchange at a time. A reply whose type is not reply_type_for(type)
// therefore means the stream is out of step, and the connection is closed.
std::optional<Reply> Client::call(int32_t type, uint64_t handle, std::span<const uint8_t> payload) {
  if (!send_request(type, handle, payload)) return std::nullopt;
  std::optional<Reply> reply = read_reply();
  if (reply && reply->header.type != server::reply_type_for(type)) {
    error_ = "unexpected reply type " + std::to_string(reply->header.type) + " to request " +
             std::to_string(type);
    close();
    return std::nullopt;
  }
  return reply;
}

template <typename T>
Result<T> Client::transport_failure() {
  Result<T> result;
  result.error = error_.empty() ? "request failed" : error_;
  return result;
}

Result<std::vector<std::u16string>> Client::list_datastores() {
  std::optional<Reply> reply = call(server::request::kListDatastores, 0);
  if (!reply) return transport_failure<std::vector<std::u16string>>();
  Result<std::vector<std::u16string>> result;
  result.status = reply->header.status;
  // On a non-zero status the value stays an empty vector, so callers must check ok() or status.
  if (result.status == 0) result.value = server::decode_name_list(reply->payload);
  return result;
}

Result<std::vector<std::u16string>> Client::list_users() {
  std::optional<Reply> reply = call(server::request::kListUsers, 0);
  if (!reply) return transport_failure<std::vector<std::u16string>>();
  Result<std::vector<std::u16string>> result;
  result.status = reply->header.status;
  if (result.status == 0) result.value = server::decode_name_list(reply->payload);
  return result;
}

Result<uint64_t> Client::mount(std::u16string_view name) {
  // Encodes UTF-16LE with a terminating zero unit: u"ab" becomes 61 00 62 00 00 00, 6 bytes.
  std::vector<uint8_t> payload((name.size() + 1) * 2, 0);
  for (size_t i = 0; i < name.size(); ++i) {
    payload[2 * i] = static_cast<uint8_t>(name[i]);
    payload[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
  }
  std::optional<Reply> reply = call(server::request::kMount, 0, payload);
  if (!reply) return transport_failure<uint64_t>();
  Result<uint64_t> result;
  result.status = reply->header.status;
  // The handle is copied from the reply header whatever the status, so it is meaningful only when
  // status is 0.
  result.value = reply->header.datastore_handle;
  return result;
}

Result<bool> Client::login(std::u16string_view user, std::u16string_view password) {
  // Challenge: sub-type 1 and the user name (at most 255 units and the terminator).
  std::vector<uint8_t> payload(kLoginPayload, 0);
  // Layout: a u32 sub-type at offset 0, then the name field from 4 to 515. A name capped at 255
  // units ends by offset 513, so bytes 514 and 515 stay zero as the terminator for any name
  // length.
  server::wire::store_u32(payload.data(), 1);
  const size_t units = std::min<size_t>(user.size(), 255);
  for (size_t i = 0; i < units; ++i) {
    payload[4 + 2 * i] = static_cast<uint8_t>(user[i]);
    payload[5 + 2 * i] = static_cast<uint8_t>(user[i] >> 8);
  }
  std::optional<Reply> challenge = call(server::request::kLogin, 0, payload);
  if (!challenge) return transport_failure<bool>();
  Result<bool> result;
  result.status = challenge->header.status;
  // A non-zero challenge status is returned as it is, with value false and no error text.
  if (result.status != 0) return result;
  // The challenge reply must start with sub-type 1, followed by 8 challenge bytes at offsets 4 to
  // 11. Any bytes after offset 11 are ignored.
  if (challenge->payload.size() < 12 || server::wire::load_u32(challenge->payload.data()) != 1) {
    result.error = "malformed challenge reply";
    return result;
  }

  // Response: MD5 over the 8 challenge bytes and the password in UTF-16LE without terminator.
  std::vector<uint8_t> digest_input(challenge->payload.begin() + 4, challenge->payload.begin() + 12);
  // For password u"pw" the digest input is the 8 challenge bytes then 70 00 77 00, 12 bytes in
  // all.
  for (char16_t unit : password) {
    digest_input.push_back(static_cast<uint8_t>(unit));
    digest_input.push_back(static_cast<uint8_t>(unit >> 8));
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned digest_length = 0;
  if (EVP_Digest(digest_input.data(), digest_input.size(), digest.data(), &digest_length, EVP_md5(),
                 nullptr) != 1 ||
      digest_length != 16) {
    result.error = "MD5 is not available";
    return result;
  }
  // The response reuses the 516-byte login buffer: it is cleared, sub-type 2 goes at offset 0 and
  // the 16 digest bytes at 4 to 19, with zeros after.
  std::fill(payload.begin(), payload.end(), 0);
  server::wire::store_u32(payload.data(), 2);
  std::memcpy(payload.data() + 4, digest.data(), 16);
  std::optional<Reply> response = call(server::request::kLogin, 0, payload);
  if (!response) return transport_failure<bool>();
  result.status = response->header.status;
  // value is true only when the server accepts the response. A rejection arrives as a non-zero
  // status such as -8, not as an error.
  result.value = result.status == 0;
  return result;
}

// Unknown codes still show their number: 5 gives "access denied (5)" and 7 gives "error (7)".
std::string describe_status(int32_t status) {
  const char* name = nullptr;
  switch (status) {
    case 0: name = "success"; break;
    case -8: name = "login failed"; break;
    case -100: name = "no such mounted datastore"; break;
    case -101: name = "needs a dedicated datastore"; break;
    case 1: name = "invalid function"; break;
    case 2: name = "file not found"; break;
    case 3: name = "path not found"; break;
    case 4: name = "too many open files"; break;
    case 5: name = "access denied"; break;
    case 6: name = "invalid handle"; break;
    case 8: name = "not enough memory"; break;
    case 14: name = "out of memory"; break;
    case 19: name = "write protected"; break;
    case 31: name = "general failure"; break;
    case 32: name = "sharing violation"; break;
    case 38: name = "end of file"; break;
    case 80: name = "file exists"; break;
    case 87: name = "invalid parameter"; break;
    case 112: name = "disk full"; break;
    case 123: name = "invalid name"; break;
    case 131: name = "negative seek"; break;
    case 145: name = "directory not empty"; break;
    case 183: name = "already exists"; break;
    case 206: name = "file name too long"; break;
    case 267: name = "not a directory"; break;
    default: name = "error"; break;
  }
  return std::string(name) + " (" + std::to_string(status) + ")";
}

}  // namespace tarnwell::client
