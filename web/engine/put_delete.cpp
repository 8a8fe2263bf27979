// PUT and DELETE on files below the root.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>

#include "web/engine/static_files.h"

namespace tarnwell::http {

namespace {

// Writes the request body into the file as it arrives, then answers.
class PutSource final : public LocalSource {
 public:
  PutSource(UniqueFd fd, int status) : fd_(std::move(fd)), status_(status) {}

  void run(Connection& c) override {
    size_t n = c.body_waiting();
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd_.get(), c.request.begin() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        engine_log(*c.context, &c, 2, "write(%s): %s", c.path.c_str(), std::strerror(errno ? errno : EIO));
        c.take_body(done);
        return send_error(c, 500, "PUT Error");
      }
      done += static_cast<size_t>(w);
    }
    c.take_body(n);
    if (c.body_remaining > 0) return;
    fd_.reset();
    // The reply carries no body, so its length is 0 (the file's size would make the client wait
    // for bytes that never come).
    response_printf(c, "HTTP/1.1 %d OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_);
    c.status = status_;
    c.source_done = true;
  }

  bool ready(const Connection& c) const override { return c.body_waiting() > 0 || c.body_remaining == 0; }

 private:
  UniqueFd fd_;
  int status_;
};

}  // namespace

void serve_put(HttpContext& context, Connection& c) {
  (void)context;
  struct stat st{};
  int status = ::stat(c.path.c_str(), &st) == 0 ? 200 : 201;
  if (c.headers.range.present()) return send_error(c, 501, "PUT Range Not Implemented");
  for (size_t pos = c.path_base + 1; pos < c.path.size(); ++pos) {
    if (c.path[pos] != '/') continue;
    std::string prefix = c.path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return send_error(c, 500, "PUT Directory Error");
  }
  if (c.path.back() == '/') return send_error(c, 200, "OK");
  if (!c.headers.body_length || *c.headers.body_length == 0) return send_error(c, 411, "Length Required");
  UniqueFd fd(::open(c.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) return send_error(c, 500, "PUT Error");
  c.source = std::make_unique<PutSource>(std::move(fd), status);
}

void serve_delete(HttpContext& context, Connection& c) {
  (void)context;
  if (::unlink(c.path.c_str()) != 0) return send_error(c, 500, "DELETE Error");
  send_error(c, 200, "OK");
}

}  // namespace tarnwell::http
