// CGI programs: the environment, the child started from an argv array with pipes for its input
// and output, the helper threads between those pipes and a socket pair, and the CGI response.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "web/engine/spawn.h"
#include "web/engine/static_files.h"

namespace tarnwell::http {

namespace {

// The environment block: at most this many bytes (every NAME=value with its NUL, and the final
// NUL) and this many variables; what does not fit is dropped.
constexpr size_t kEnvBlockSize = 4094;
// Once this many variables are held, add() drops every later item, whatever its size.
constexpr size_t kEnvMaxCount = 62;
// The helper threads move bytes in chunks of this size.
constexpr size_t kChunk = 512;
// "HTTP/1.1     OK\r\n": the status goes over characters 9 to 11.
constexpr char kPlaceholder[] = "HTTP/1.1     OK\r\n";
// The 17 bytes the placeholder takes in front of the program's header block. read_header keeps its
// own buffer this much smaller than kBufferSize so that both fit the response buffer.
constexpr size_t kPlaceholderLength = sizeof(kPlaceholder) - 1;

// Collects the child's NAME=value strings with a running byte count so the block stays inside both
// limits. Items arrive in priority order, because later ones are the first to be dropped.
class Environment {
 public:
  void add(std::string item) {
    // Each item counts its NUL plus one byte reserved for the block's final NUL. With 4000 bytes
    // used, a 92-character item needs 4000 + 93 + 1 = 4094 and still fits, while a 93-character
    // one is dropped.
    if (items_.size() >= kEnvMaxCount || bytes_ + item.size() + 1 + 1 > kEnvBlockSize) return;
    bytes_ += item.size() + 1;
    items_.push_back(std::move(item));
  }
  template <typename... Args>
  void addf(const char* format, Args... args) {
    // A first call with no buffer only measures the text; a negative result is a format error, and
    // the item is skipped.
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n < 0) return;
    std::string item(static_cast<size_t>(n), '\0');
    // The size passed includes one byte for the NUL, which lands on the string's own terminator,
    // so the item keeps exactly n characters.
    std::snprintf(item.data(), item.size() + 1, format, args...);
    add(std::move(item));
  }
  std::vector<std::string>& items() { return items_; }

 private:
  std::vector<std::string> items_;
  // Bytes used so far, each item counted with its NUL, not counting the final NUL.
  size_t bytes_ = 0;
};

// Accepts only letters, digits, '-' and '_'; an empty name is refused.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
  });
}

// Builds the CGI/1.1 variables in priority order: fixed protocol values, request facts, a few
// variables of the engine's own environment, the login, the cgi_env items, then one HTTP_ variable
// per request header. Everything goes through Environment, so whatever no longer fits is dropped
// from the end.
std::vector<std::string> build_environment(HttpContext& context, const Connection& c, const std::string& script) {
  Environment env;
  // Unset options give empty values instead of null pointers passed to %s.
  const char* root = context.option(kRoot) ? context.option(kRoot) : "";
  const char* realm = context.option(kAuthRealm) ? context.option(kAuthRealm) : "";
  env.add("GATEWAY_INTERFACE=CGI/1.1");
  env.add("SERVER_PROTOCOL=HTTP/1.1");
  env.add("REDIRECT_STATUS=200");
  env.addf("SERVER_PORT=%d", static_cast<int>(c.local_port));
  env.addf("SERVER_NAME=%s", realm);
  env.addf("SERVER_ROOT=%s", root);
  env.addf("DOCUMENT_ROOT=%s", root);
  env.addf("REQUEST_METHOD=%s", kMethodNames[c.method]);
  env.addf("REMOTE_ADDR=%s", c.peer_text);
  // sin_port is in network byte order.
  env.addf("REMOTE_PORT=%hu", ntohs(c.peer.sin_port));
  env.addf("REQUEST_URI=%s", c.uri.c_str());
  // The path with its leading root or alias target removed; min keeps the offset inside the
  // string.
  env.addf("SCRIPT_NAME=%s", c.path.c_str() + std::min(c.path_base, c.path.size()));
  env.addf("SCRIPT_FILENAME=%s", script.c_str());
  env.addf("PATH_TRANSLATED=%s", script.c_str());
  if (c.headers.content_type.present()) {
    env.addf("CONTENT_TYPE=%.*s", static_cast<int>(c.headers.content_type.size), c.headers.content_type.data);
  }
  if (c.has_query) env.addf("QUERY_STRING=%s", c.query.c_str());
  if (!c.path_info.empty()) env.addf("PATH_INFO=/%s", c.path_info.c_str());
  if (c.headers.body_length) env.addf("CONTENT_LENGTH=%" PRIu64, *c.headers.body_length);
  for (const char* name : {"PATH", "COMSPEC", "SYSTEMROOT", "PERLLIB"}) {
    const char* value = std::getenv(name);
    if (value) env.addf("%s=%s", name, value);
  }
  if (c.has_remote_user) {
    env.addf("REMOTE_USER=%.*s", static_cast<int>(c.remote_user.size()), c.remote_user.data());
    env.add("AUTH_TYPE=Digest");
  }
  // Each comma- or blank-separated item of cgi_env is passed on as written.
  for_each_item(context.option(kCgiEnv), [&](std::string_view item) { env.add(std::string(item)); });
  // The header lines, each cut at its CR and LF by the parser.
  std::string_view lines(c.header_copy);
  size_t i = 0;
  while (i < lines.size()) {
    // A last line with no NUL after it ends at the end of the copy.
    size_t end = lines.find('\0', i);
    if (end == std::string_view::npos) end = lines.size();
    std::string_view line = lines.substr(i, end - i);
    i = end + 1;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    // A name that is not a header token could forge or break another variable.
    if (value.empty() || !valid_header_name(name)) continue;
    std::string item = "HTTP_";
    // Dashes become underscores and letters are upper-cased: "Accept-Encoding: gzip" becomes
    // HTTP_ACCEPT_ENCODING=gzip.
    for (char ch : name) item += ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    item += '=';
    item.append(value);
    env.add(std::move(item));
  }
  return std::move(env.items());
}

// Appends the words of text split at blanks and tabs; runs of separators yield no empty words.
void split_words(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
}

// The program and its arguments: `cgi_interp` and the script, or the script's "#!" line and the
// script, or the script alone.
std::vector<std::string> command_for(HttpContext& context, const std::string& script) {
  std::vector<std::string> argv;
  // cgi_interp can carry its own arguments, which are split into words ahead of the script.
  if (const char* interp = context.option(kCgiInterp)) {
    split_words(interp, argv);
  } else {
    // O_NONBLOCK keeps the open and read from hanging on a FIFO-like file. A file that cannot be
    // opened leaves n at -1, and the script runs alone.
    UniqueFd fd(::open(script.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    char line[kChunk];
    ssize_t n = fd ? ::read(fd.get(), line, sizeof(line)) : -1;
    // Only the first read counts: "#!" needs at least one byte after it, and without a newline the
    // whole chunk is taken as the line.
    if (n > 2 && line[0] == '#' && line[1] == '!') {
      std::string_view rest(line + 2, static_cast<size_t>(n) - 2);
      rest = rest.substr(0, rest.find('\n'));
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
      split_words(rest, argv);
    }
  }
  argv.push_back(script);
  return argv;
}

// For log messages only: the words joined by single spaces.
std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}

// Writes until every byte is out; EINTR retries, and an error or a zero-byte write fails.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Helper: the child's output into the socket. Owns both descriptors.
void pump_output(UniqueFd child_out, UniqueFd socket, std::shared_ptr<std::atomic<bool>> done) {
  char chunk[kChunk];
  while (true) {
    // Ends on EOF, which comes once every holder of the pipe's write end has closed it, or on a
    // read or send error.
    ssize_t n = ::read(child_out.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !send_all(socket.get(), chunk, static_cast<size_t>(n))) break;
  }
  // The other helper holds a descriptor of the same socket: only a shutdown tells the engine
  // that the output has ended.
  ::shutdown(socket.get(), SHUT_WR);
  // Both descriptors close before done is set, so when collect() joins this thread its ends are
  // already gone.
  socket.reset();
  child_out.reset();
  done->store(true, std::memory_order_release);
}

// Helper: the request body from the socket into the child's input. Owns both descriptors.
void pump_input(UniqueFd socket, UniqueFd child_in, uint64_t length, std::shared_ptr<std::atomic<bool>> done) {
  char chunk[kChunk];
  // Reads no more than the body still expected, so bytes past the body are never taken from the
  // socket.
  while (length > 0) {
    ssize_t n = ::recv(socket.get(), chunk, static_cast<size_t>(std::min<uint64_t>(length, sizeof(chunk))), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !write_all(child_in.get(), chunk, static_cast<size_t>(n))) break;
    length -= static_cast<uint64_t>(n);
  }
  // Closing the pipe's write end gives the program end of input, whether the body arrived whole or
  // the socket ended early.
  child_in.reset();
  socket.reset();
  done->store(true, std::memory_order_release);
}

// The engine's side of a CGI request. It sends body bytes into the socket and holds the program's
// output back until its header block is whole. After that it passes the output straight into the
// response buffer.
class CgiSource final : public LocalSource {
 public:
  explicit CgiSource(UniqueFd socket) : socket_(std::move(socket)) {}

  void run(Connection& c) override {
    // The body goes first so that request-buffer space frees up on every round, even while output
    // is still awaited.
    forward_body(c);
    if (!header_done_) {
      read_header(c);
    } else {
      read_body(c);
    }
  }

  bool ready(const Connection&) const override { return false; }  // the round wakes for the socket

  int watch_fd(const Connection& c, short* events) const override {
    *events = 0;
    // Output is wanted while the header is incomplete, or while the response buffer has free space
    // or can be compacted (head > 0).
    if (!header_done_ || c.response.free_space() + c.response.head > 0) *events |= POLLIN;
    if (c.body_waiting() > 0 && !body_closed_) *events |= POLLOUT;
    return socket_.get();
  }

  // Closing the engine's end makes the helpers' socket reads and sends end.
  void close(Connection&, bool) override { socket_.reset(); }

 private:
  void forward_body(Connection& c) {
    while (c.body_waiting() > 0) {
      if (body_closed_) {
        // After a send failure the waiting body is dropped, so the request buffer still empties.
        c.take_body(c.body_waiting());  // the program no longer reads its input
        break;
      }
      // Sends at most this request's body bytes, never a pipelined request waiting behind it.
      ssize_t n = ::send(socket_.get(), c.request.begin(), c.body_waiting(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.take_body(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        break;
      } else {
        // Any other failure marks the input closed; the next pass of the loop discards the rest.
        body_closed_ = true;
      }
    }
  }

  void read_header(Connection& c) {
    char* buffer = head_.get();
    // room reaches 0 once the buffer is full; then no recv is made, and only the completeness
    // check below runs.
    size_t room = kBufferSize - kPlaceholderLength - head_size_;
    ssize_t n = room > 0 ? ::recv(socket_.get(), buffer + head_size_, room, MSG_DONTWAIT) : 0;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // End of output or an error before the header block is complete gives a 500.
    if (n <= 0 && room > 0) return send_error(c, 500, "Error running CGI");
    head_size_ += static_cast<size_t>(n);
    // As used here: below 0 the block is malformed, 0 means not yet complete, otherwise it is the
    // block's length.
    long length = header_block_length(buffer, head_size_);
    if (length < 0) {
      engine_log(*c.context, &c, 2, "CGI script sent invalid headers: [%.*s]", static_cast<int>(head_size_), buffer);
      return send_error(c, 500, "Bad headers sent");
    }
    if (length == 0) {
      // Incomplete with no room left: the header block is larger than the buffer.
      if (head_size_ == kBufferSize - kPlaceholderLength) return send_error(c, 500, "Bad headers sent");
      return;
    }
    // Parsed from a copy, so buffer keeps the bytes exactly as received for forwarding.
    std::string block(buffer, static_cast<size_t>(length));
    Headers headers;
    parse_headers(block.data(), block.size(), headers);
    long status = 200;
    if (headers.status.present()) {
      // Only a three-digit status fits the status line; anything else is the program's fault.
      if (!headers.status_code || *headers.status_code < 100) return send_error(c, 500, "Bad headers sent");
      status = *headers.status_code;
    } else if (headers.location.present()) {
      // A Location without a Status gives a redirect.
      status = 302;
    }
    c.response.clear();
    // The placeholder goes first, and its spaces at 9 to 11 take the status: 404 gives "HTTP/1.1
    // 404 OK", and the reason text stays OK.
    std::memcpy(c.response.end(), kPlaceholder, kPlaceholderLength);
    char code[4];
    std::snprintf(code, sizeof(code), "%3d", static_cast<int>(status));
    std::memcpy(c.response.end() + 9, code, 3);
    c.response.tail += kPlaceholderLength;
    // Everything received so far follows: the program's own header lines, Status included, and any
    // body bytes read along with them.
    std::memcpy(c.response.end(), buffer, head_size_);
    c.response.tail += head_size_;
    c.status = static_cast<int>(status);
    header_done_ = true;
    // The header buffer is freed; from now on output goes straight into the response buffer.
    head_.reset();
  }

  void read_body(Connection& c) {
    // Compacts only when bytes were already sent and less than half the buffer is free, so the
    // move is not repeated on every small read.
    if (c.response.head > 0 && c.response.free_space() < kBufferSize / 2) c.response.compact();
    size_t room = c.response.free_space();
    // A full buffer waits until the client has taken some of it.
    if (room == 0) return;
    ssize_t n = ::recv(socket_.get(), c.response.end(), room, MSG_DONTWAIT);
    if (n > 0) {
      c.response.tail += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // The connection closes after a response of unknown length: the end of the output ends it.
      c.source_done = true;
    }
  }

  UniqueFd socket_;
  bool body_closed_ = false;
  bool header_done_ = false;
  // The header block until it is complete: nothing reaches the client before its status is known.
  std::unique_ptr<char[]> head_ = std::make_unique_for_overwrite<char[]>(kBufferSize - kPlaceholderLength);
  size_t head_size_ = 0;
};

}  // namespace

// Starts the program for c.path with its input and output on pipes and two helper threads between
// those pipes and a socket pair. It then installs a CgiSource on the engine's end of the pair.
// Every failure logs and replies 500.
void start_cgi(HttpContext& context, Connection& c) {
  std::string script = c.path;
  // A relative path gets the working directory in front, because the child runs in the script's
  // own directory. If getcwd fails, the path stays relative.
  if (!script.empty() && script[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd))) script = std::string(cwd) + "/" + script;
  }
  std::vector<std::string> argv = command_for(context, script);
  SpawnRequest request;
  request.env = build_environment(context, c, script);
  size_t slash = script.rfind('/');
  // The child's directory is the script's: /srv/cgi/a.pl runs in /srv/cgi, and a script directly
  // under / or with no slash runs in /.
  request.directory.assign(slash == 0 || slash == std::string::npos ? std::string_view("/")
                                                                     : std::string_view(script).substr(0, slash));
  request.argv = argv;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    engine_log(context, &c, 2, "mysocketpair: socket(): %d", errno);
    return send_error(c, 500, "Cannot exec CGI");
  }
  // engine_end goes to the CgiSource, helper_end to the output helper.
  UniqueFd engine_end(pair[0]);
  UniqueFd helper_end(pair[1]);
  int in_fds[2], out_fds[2];
  if (::pipe2(in_fds, O_CLOEXEC) != 0) {
    engine_log(context, &c, 2, "redirect: CreateProcess(%s): %d", joined(argv).c_str(), errno);
    return send_error(c, 500, "Cannot exec CGI");
  }
  UniqueFd child_in(in_fds[0]), input_writer(in_fds[1]);
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    engine_log(context, &c, 2, "redirect: CreateProcess(%s): %d", joined(argv).c_str(), errno);
    return send_error(c, 500, "Cannot exec CGI");
  }
  UniqueFd output_reader(out_fds[0]), child_out(out_fds[1]);
  // A second descriptor of the helper's end, numbered 3 or above, for the input helper; each
  // thread owns and closes its own.
  UniqueFd helper_in(::fcntl(helper_end.get(), F_DUPFD_CLOEXEC, 3));
  if (!helper_in) {
    engine_log(context, &c, 2, "mysocketpair: socket(): %d", errno);
    return send_error(c, 500, "Cannot exec CGI");
  }

  request.stdin_fd = child_in.get();
  request.stdout_fd = child_out.get();
  // The program's error output shares the output pipe and so becomes part of its response.
  request.stderr_fd = child_out.get();
  pid_t pid = spawn_child(request);
  if (pid < 0) {
    engine_log(context, &c, 2, "redirect: CreateProcess(%s): %d", joined(argv).c_str(), errno);
    return send_error(c, 500, "Cannot exec CGI");
  }
  // Only the child holds its ends now: its exit ends the output helper's reads.
  child_in.reset();
  child_out.reset();
  // Recorded so that Children reaps it and can kill its group when the engine ends.
  context.children.add_process(pid);

  try {
    auto out_done = std::make_shared<std::atomic<bool>>(false);
    auto in_done = std::make_shared<std::atomic<bool>>(false);
    std::thread out(pump_output, std::move(output_reader), std::move(helper_end), out_done);
    context.children.add_thread(std::move(out), out_done, pid);
    // The input helper reads exactly the body bytes this request still has.
    std::thread in(pump_input, std::move(helper_in), std::move(input_writer), c.body_remaining, in_done);
    context.children.add_thread(std::move(in), in_done, pid);
    ::fcntl(engine_end.get(), F_SETFL, O_NONBLOCK);
    c.source = std::make_unique<CgiSource>(std::move(engine_end));
  } catch (const std::exception&) {
    // A helper that did start ends when the child is gone and the engine's end closes.
    ::kill(-pid, SIGKILL);
    engine_log(context, &c, 2, "redirect: CreateProcess(%s): %d", joined(argv).c_str(), ENOMEM);
    return send_error(c, 500, "Cannot exec CGI");
  }
}

}  // namespace tarnwell::http
