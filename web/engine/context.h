// The engine's private state: the context, its connections, and the local-source interface.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/engine/children.h"
#include "web/engine/digest.h"
#include "web/engine/http.h"
#include "web/engine/limits.h"
#include "web/engine/request.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tarnwell::http {

// Option indexes, as the option table numbers them.
enum OptionIndex : int {
  kRoot = 0,
  kIndexFiles = 1,
  kPorts = 2,
  kDirList = 3,
  kCgiExt = 4,
  kCgiInterp = 5,
  kCgiEnv = 6,
  kSsiExt = 7,
  kAuthRealm = 8,
  kAuthGpass = 9,
  kAuthPut = 10,
  kAccessLog = 11,
  kErrorLog = 12,
  kMimeTypes = 13,
  kSslCert = 14,
  kAliases = 15,
  kAcl = 16,
  kCfgUri = 19,
  kProtect = 20,
  kOptionCount = 21,
};

struct OptionSpec {
  int index;
  const char* name;
  const char* description;
  const char* default_value;  // null: none
  void (*setter)(HttpContext& context, const char* value);
};

// The option table in the order the configuration page shows it.
extern const OptionSpec kOptionTable[];
extern const size_t kOptionTableSize;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct SslDeleter {
  void operator()(SSL* ssl) const;
  void operator()(SSL_CTX* ctx) const;
};

// A file descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// One of the two fixed buffers of a connection: bytes [head, tail) are waiting.
struct ByteBuffer {
  std::unique_ptr<char[]> data = std::make_unique_for_overwrite<char[]>(kBufferSize);
  size_t head = 0;
  size_t tail = 0;

  size_t waiting() const { return tail - head; }
  size_t free_space() const { return kBufferSize - tail; }
  bool full() const { return head == 0 && tail == kBufferSize; }
  char* begin() { return data.get() + head; }
  char* end() { return data.get() + tail; }
  void clear() { head = tail = 0; }
  // Moves waiting bytes to the front so the free space is in one piece.
  void compact();
};

struct Connection;

// Where a response comes from: a URI handler, a file, a listing, an upload; later SSI and CGI.
class LocalSource {
 public:
  virtual ~LocalSource() = default;
  // Moves bytes between the connection's buffers and the source; sets c.source_done at the end.
  virtual void run(Connection& c) = 0;
  // True when run() can make progress now (the round must not sleep).
  virtual bool ready(const Connection& c) const = 0;
  // The request ends; `closed` when the connection ended before the source finished.
  virtual void close(Connection& c, bool closed) {
    (void)c;
    (void)closed;
  }
  // An extra descriptor to watch (a CGI socket, a command's pipe) and the events wanted; -1 for
  // none. The round wakes when it is ready and runs the connection.
  virtual int watch_fd(const Connection& c, short* events) const {
    (void)c;
    (void)events;
    return -1;
  }
};

struct Connection {
  HttpContext* context = nullptr;
  UniqueFd fd;
  sockaddr_in peer{};
  char peer_text[INET_ADDRSTRLEN] = {};
  uint16_t local_port = 0;
  std::unique_ptr<SSL, SslDeleter> ssl;
  bool handshake_done = true;
  bool ssl_wants_write = false;

  time_t birth = 0;
  time_t expiry = 0;           // renewed by every successful socket read or write
  time_t header_deadline = 0;  // the header block must be complete by then

  ByteBuffer request;
  ByteBuffer response;
  uint64_t received_total = 0;
  uint64_t sent_total = 0;

  // The current request.
  bool parsed = false;
  int method = -1;
  unsigned long major = 0;
  unsigned long minor = 0;
  std::string request_line;  // as received, for the logs
  std::string header_copy;   // header lines, NUL-cut; header values point into it
  Headers headers;
  std::string raw_uri;  // as the request line sent it, query included (what a digest signs)
  std::string uri;  // decoded, dots removed
  std::string query;
  bool has_query = false;
  std::string path;  // file-system path: root or alias target, then the rest of the URI
  size_t path_base = 0;  // length of the root or alias target at the start of path
  std::string path_info;
  std::string remote_user;
  bool has_remote_user = false;
  int status = 0;
  uint64_t sent_this_request = 0;
  uint64_t body_remaining = 0;  // body bytes not yet taken from the request buffer
  bool response_has_length = false;
  bool close_after = false;  // the request cannot be followed by another on this connection
  uint64_t drain_remaining = 0;  // body of a finished request still to be read and dropped

  std::unique_ptr<LocalSource> source;
  bool source_done = false;

  bool remote_closed = false;  // a socket error: nothing more can be sent
  bool peer_eof = false;       // the client sent its last byte: finish this response, then close
  bool dead = false;           // to be removed at the end of the round
  bool lingering = false;      // replied and shut for writing; reading what the client still sends
  time_t linger_until = 0;
  bool reparse = false;  // bytes of a pipelined request wait to be parsed

  // Body bytes of this request that are waiting in the request buffer.
  size_t body_waiting() const {
    size_t waiting = request.waiting();
    return body_remaining < waiting ? static_cast<size_t>(body_remaining) : waiting;
  }
  void take_body(size_t n) {
    request.head += n;
    body_remaining -= n;
    if (request.head == request.tail) request.clear();
  }
};

struct Listener {
  UniqueFd fd;
  bool ssl = false;
  int port = 0;
};

struct UriHandlerEntry {
  std::string pattern;
  UriHandler handler;
  void* user_data;
};

struct SsiFunctionEntry {
  std::string name;
  SsiFunction function;
  void* user_data;
};

struct AddressRule {
  uint32_t address;  // host order
  uint32_t mask;
  char flag;  // '+' or '-'
};

struct HttpContext {
  // Declared first so it goes last: connections close their CGI sockets before the helpers
  // that serve them are joined.
  Children children;

  time_t start_time = 0;
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;

  std::optional<std::string> options[kOptionCount];
  std::vector<Listener> listeners;
  std::vector<UriHandlerEntry> handlers;
  std::vector<SsiFunctionEntry> ssi_functions;
  bool ssi_exec = true;
  CredentialsProvider credentials;
  // Only for the engine's own test program: requests pass without a digest login.
  bool authentication_off = false;
  NonceTable nonces;
  std::vector<AddressRule> acl;
  FilePtr access_log;
  FilePtr error_log;
  std::unique_ptr<SSL_CTX, SslDeleter> ssl_context;
  bool has_cfg_handler = false;

  // Guards `connections` and `active` for insertion and removal (one thread runs the engine;
  // the lock keeps the list sound for anyone who reads the count).
  std::mutex lock;
  std::vector<std::unique_ptr<Connection>> connections;
  size_t active = 0;

  time_t now = 0;
  std::chrono::steady_clock::time_point accept_resume{};
  // Reused every round so polling allocates nothing once warm.
  std::vector<pollfd> poll_fds;
  std::vector<Connection*> poll_owner;  // null for listeners
  // Cached "Date:" text, rebuilt once a second.
  time_t date_cache_time = -1;
  char date_cache[40] = {};

  const char* option(int index) const { return options[index] ? options[index]->c_str() : nullptr; }
};

// Logging (engine_log.cpp). Level 1 is fatal: the process exits with code 1 afterwards.
void engine_log(HttpContext& context, const Connection* c, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void fatal(HttpContext& context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void write_access_line(HttpContext& context, const Connection& c);

// "%a, %d %b %Y %H:%M:%S GMT" in English whatever the locale; out holds at least 32 bytes.
void format_http_date(time_t t, char* out, size_t size);
const char* current_http_date(HttpContext& context);

// Error reply (error_reply.cpp): drops the response so far and writes the status with its
// reason text (which may carry extra header lines), ending the request's source.
void send_error(Connection& c, int status, const char* reason);
void send_error_format(Connection& c, int status, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Appends to the response buffer, cut at its free space; returns the bytes added.
size_t response_printf(Connection& c, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Deciding a request once its header block is parsed (decide.cpp).
void decide_request(HttpContext& context, Connection& c);

// Sockets (socket_io.cpp): the one file that talks to the network.
void open_listeners(HttpContext& context, const char* ports);
void close_listeners(HttpContext& context);
void poll_round(HttpContext& context, int milliseconds);
void set_ssl_certificate(HttpContext& context, const char* pem_file);

// The engine's per-connection steps (engine.cpp), called by the socket layer.
void process_connection(HttpContext& context, Connection& c);
bool connection_ready(const Connection& c);
bool wants_read(const Connection& c);
size_t read_cap(const Connection& c);
// After a connection's I/O: ends a finished request; true when the connection must close.
bool finish_round(HttpContext& context, Connection& c);
// Ends the current request (access line, the source's close step); closing: no reset follows.
void end_request(HttpContext& context, Connection& c, bool closing);
void start_handler(Connection& c, const UriHandlerEntry& entry);

// Options and setters (options.cpp).
void copy_defaults(HttpContext& context);
void register_config_page(HttpContext& context, const char* uri);
void parse_acl(HttpContext& context, const char* value);
bool acl_allows(const HttpContext& context, uint32_t address);

// Splits a list option at commas and blanks.
template <typename Fn>
void for_each_item(const char* list, Fn fn) {
  if (!list) return;
  std::string_view s(list);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ',' || s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ',' && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) fn(s.substr(i, j - i));
    i = j;
  }
}

}  // namespace tarnwell::http
