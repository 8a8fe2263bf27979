// Fuzz target: the HTTP engine end to end on one connection: the request parser, the digest
// Authorization check and the SSI page engine, over a real loopback socket to an engine run in
// this thread. Input: a flags byte (bit 0: logins required, as tarnweb runs it; otherwise
// requests pass without one so the pages are reached), a page length (2 bytes), the page
// (written as p.shtml in the web root), then the raw bytes the client sends.
//
// Beyond the sanitizers: the connection must end within 10 seconds of the input, and no answer
// may carry the canary text of a file outside the web root. The canary is random per process and
// looked for by its hash only: a fuzzer sees the operands of every comparison, and would learn a
// literal canary and send it to be echoed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fuzz/fuzz_support.h"
#include "web/engine/context.h"
#include "web/engine/http.h"

namespace {

using namespace tarnwell;
namespace fs = std::filesystem;

constexpr size_t kCanarySize = 32;

// A polynomial hash of text[0, kCanarySize), and the factor that drops a window's first byte.
constexpr uint64_t kBase = 1000003;
uint64_t window_hash(const char* text) {
  uint64_t h = 0;
  for (size_t i = 0; i < kCanarySize; ++i) h = h * kBase + static_cast<uint8_t>(text[i]);
  return h;
}
uint64_t drop_factor() {
  uint64_t f = 1;
  for (size_t i = 1; i < kCanarySize; ++i) f *= kBase;
  return f;
}

// Whether any window of text hashes as the canary (rolling, no comparison of its bytes).
bool contains_hash(const std::string& text, uint64_t canary_hash) {
  if (text.size() < kCanarySize) return false;
  static const uint64_t factor = drop_factor();
  uint64_t h = window_hash(text.data());
  for (size_t i = 0;; ++i) {
    if (h == canary_hash) return true;
    if (i + kCanarySize >= text.size()) return false;
    h = (h - static_cast<uint8_t>(text[i]) * factor) * kBase + static_cast<uint8_t>(text[i + kCanarySize]);
  }
}

void ssi_echo(http::CallbackArg* arg) {
  if (arg->flags & http::CONNECTION_CLOSED) return;
  http::write_output(arg, "[%.*s]", static_cast<int>(arg->input.length), arg->input.data);
  arg->flags |= http::OUTPUT_DONE;
}

// A condition that is also complete when a page calls it with #call: a function that never sets
// OUTPUT_DONE there is waited for as long as the connection lasts.
void ssi_true(http::CallbackArg* arg) { arg->flags |= http::SSI_TRUE | http::OUTPUT_DONE; }

// A form handler as the administration pages have them.
void form(http::CallbackArg* arg) {
  if (arg->flags & (http::CONNECTION_CLOSED | http::MORE_INPUT)) return;
  char value[128];
  const int n = http::find_form_var("name", arg->input.data, arg->input.length, value, sizeof value);
  http::write_output(arg, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n%d:%s\n", n, n >= 0 ? value : "");
  arg->input.consumed = arg->input.length;
  arg->flags |= http::OUTPUT_DONE;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

struct World {
  World() {
    const fs::path home = fuzz::fuzz_home();
    root = home / "webroot";
    fs::create_directories(root / "sub");
    fs::create_directories(home / "secret");
    std::random_device random;
    std::string canary;
    while (canary.size() < kCanarySize) canary.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36]);
    canary_hash = window_hash(canary.data());
    std::ofstream(home / "secret" / "secret.txt") << canary << "\n";
    std::ofstream(root / "index.html") << "<html>index</html>\n";
    std::ofstream(root / "sub" / "inc.txt") << "included text\n";
    std::ofstream(root / "sub" / "page.shtml") << "a<!--#include file=\"inc.txt\" -->b<!--#call echo x -->\n";
    port = free_port();
    context = http::create_context();
    http::set_option(*context, "root", root.c_str());
    http::set_option(*context, "error_log", "/dev/null");
    http::set_option(*context, "cgi_ext", "no-cgi-here");
    http::set_option(*context, "ports", std::to_string(port).c_str());
    http::set_ssi_exec(*context, false);  // no shell commands from fuzzed pages
    http::add_ssi_function(*context, "echo", ssi_echo, nullptr);
    http::add_ssi_function(*context, "yes", ssi_true, nullptr);
    http::add_uri_handler(*context, "/form*", form, nullptr);
    http::set_credentials_provider(*context, [] {
      return std::optional<http::DigestAccount>(http::DigestAccount{"admin", http::digest_ha1("admin", "pw")});
    });
  }

  fs::path root;
  uint64_t canary_hash = 0;
  int port = 0;
  http::ContextPtr context;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  fuzz::InputReader in(data, size);
  const uint8_t flags = in.u8();
  const uint16_t page_length = in.u16();
  const auto page = in.bytes(page_length);
  const auto request = in.rest();
  w.context->authentication_off = (flags & 1) == 0;
  {
    std::ofstream file(w.root / "p.shtml", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
  }

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(w.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    std::perror("connect");
    std::abort();
  }
  size_t sent = 0;
  bool write_open = true;
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[16384];
  for (;;) {
    http::poll_once(*w.context, 0);
    if (write_open && sent == request.size()) {
      shutdown(fd, SHUT_WR);
      write_open = false;
    }
    if (write_open) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != ENOTCONN) write_open = false;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN)) break;
    if (n > 0 && answer.size() < (1u << 20)) answer.append(buffer, static_cast<size_t>(n));
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      (void)poll(&p, 1, 0);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the engine kept the connection open 10 s after the request ended\n");
      std::abort();
    }
  }
  close(fd);
  // Let the engine see the close and free the connection before the next input.
  for (int i = 0; i < 4; ++i) http::poll_once(*w.context, 0);
  if (contains_hash(answer, w.canary_hash)) {
    std::fprintf(stderr, "a file outside the web root was served\n");
    std::abort();
  }
  return 0;
}
