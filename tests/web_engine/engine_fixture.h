// A running tarnwell-httpd on a free loopback port with its own web root, and HTTP helpers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace tarnwell::test {

struct Response {
  int status = 0;
  std::string head;  // status line and header lines, up to the empty line
  std::string body;
  // The value of a header (first match, name compared without case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// Splits raw response text; status 0 when it is not a response.
Response parse_response(const std::string& text);

// Reads one response from a connection: its header block, then Content-Length bytes of body
// (none for HEAD or 304). nullopt when the connection closes or times out first.
std::optional<Response> read_response(TcpClient& client, bool head_request = false);

// Sends raw bytes on a new connection and returns everything until the server closes.
std::string exchange(int port, const std::string& raw);

class Engine {
 public:
  // Starts the engine with root=<temp>/root, ports=<free port>, then `options` in order
  // ("name=value"), the demo handlers and any further program flags ("--admin", "u:p").
  explicit Engine(const std::vector<std::string>& options = {}, bool set_port = true,
                  const std::vector<std::string>& flags = {});
  int port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  Process& process() { return *process_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// Runs the engine with the given options and waits for it to exit (for fatal configurations).
RunResult run_engine(const std::vector<std::string>& options);

// curl -s with the given arguments.
RunResult curl(const std::vector<std::string>& args);

}  // namespace tarnwell::test
