// A running tarnwell-httpd on a free loopback port with its own web root, and HTTP helpers.
#include "tests/web_engine/engine_fixture.h"

#include <strings.h>

#include <cstdlib>
#include <stdexcept>

namespace tarnwell::test {

std::optional<std::string> Response::header(std::string_view name) const {
  // The search starts at the first CRLF, so the status line is never taken for a header. A line
  // matches only when the character right after the name is ':'. So "content-length" finds
  // "Content-Length: 12" but not "Content-Length2: 12". Leading spaces of the value are dropped,
  // trailing ones kept, so that example yields "12".
  size_t pos = head.find("\r\n");
  // head stops before the blank line, so the last header line has no CRLF after it: end becomes
  // npos, the line runs to head.size(), and pos = npos ends the loop.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t begin = pos + 2;
    size_t end = head.find("\r\n", begin);
    std::string_view line(head.data() + begin, (end == std::string::npos ? head.size() : end) - begin);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

Response parse_response(const std::string& text) {
  Response r;
  size_t end = text.find("\r\n\r\n");
  // Anything not starting with "HTTP/1.1 " or lacking a blank line gives status 0 with empty head
  // and body.
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
  // Offset 9 is just past "HTTP/1.1 ", so "HTTP/1.1 404 OK" gives 404.
  r.status = std::atoi(text.c_str() + 9);
  r.head = text.substr(0, end);
  r.body = text.substr(end + 4);
  return r;
}

std::optional<Response> read_response(TcpClient& client, bool head_request) {
  std::string text;
  char ch;
  // Reading one byte at a time ends exactly at the blank line, so no byte of a pipelined next
  // response is consumed.
  while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!client.recv_exact(&ch, 1)) return std::nullopt;
    text += ch;
  }
  Response r = parse_response(text);
  auto length = r.header("Content-Length");
  // HEAD and 304 replies carry Content-Length but no body bytes; reading them would block or eat
  // the next response.
  if (!head_request && r.status != 304 && length) {
    // A non-numeric Content-Length makes std::stoul throw.
    r.body.resize(std::stoul(*length));
    if (!r.body.empty() && !client.recv_exact(r.body.data(), r.body.size())) return std::nullopt;
  }
  return r;
}

std::string exchange(int port, const std::string& raw) {
  TcpClient client(port);
  // An empty result parses to status 0.
  if (!client.connected() || !client.send_all(raw)) return {};
  return client.recv_all();
}

Engine::Engine(const std::vector<std::string>& options, bool set_port, const std::vector<std::string>& flags) {
  root_ = dir_.path() / "root";
  std::filesystem::create_directories(root_);
  // With set_port false the port is picked but never passed on; the caller gives its own ports
  // option and waits for it.
  port_ = free_port();
  std::vector<std::string> args = {"-o", "root=" + root_.string()};
  if (set_port) args.insert(args.end(), {"-o", "ports=" + std::to_string(port_)});
  for (const std::string& o : options) args.insert(args.end(), {"-o", o});
  args.push_back("--demo-handlers");
  args.insert(args.end(), flags.begin(), flags.end());
  process_ = std::make_unique<Process>(bin_dir() / "tarnwell-httpd", args);
  // The engine's stderr goes into the exception, so a failed start shows its reason.
  if (set_port && !wait_for_port(port_)) throw std::runtime_error("engine did not start: " + process_->err());
}

// No root or port is added; the process is expected to exit on its own.
RunResult run_engine(const std::vector<std::string>& options) {
  std::vector<std::string> args;
  for (const std::string& o : options) args.insert(args.end(), {"-o", o});
  return run(bin_dir() / "tarnwell-httpd", args);
}

RunResult curl(const std::vector<std::string>& args) {
  // --max-time bounds every call, so a hung engine fails the test instead of blocking it.
  std::vector<std::string> all = {"-s", "--max-time", "20"};
  all.insert(all.end(), args.begin(), args.end());
  return run("/usr/bin/curl", all);
}

}  // namespace tarnwell::test
