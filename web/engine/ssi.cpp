// SSI pages. This build sends the page text as it stands, with the SSI page's header block;
// directives are not carried out.
#include <unistd.h>

#include <algorithm>

#include "web/engine/static_files.h"

namespace tarnwell::http {

namespace {

class SsiSource final : public LocalSource {
 public:
  explicit SsiSource(UniqueFd fd) : fd_(std::move(fd)) {}

  void run(Connection& c) override {
    if (c.response.head > 0) c.response.compact();
    size_t room = c.response.free_space();
    if (room == 0) return;
    ssize_t n = ::read(fd_.get(), c.response.end(), room);
    if (n <= 0) {
      c.source_done = true;
      return;
    }
    c.response.tail += static_cast<size_t>(n);
  }

  bool ready(const Connection& c) const override { return c.response.free_space() + c.response.head > 0; }

 private:
  UniqueFd fd_;
};

}  // namespace

void start_ssi(HttpContext& context, Connection& c, int fd) {
  UniqueFd file(fd);
  c.response.clear();
  response_printf(c, "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
                  current_http_date(context));
  c.status = 200;
  if (c.method == kHead) {
    c.source_done = true;
    return;
  }
  c.source = std::make_unique<SsiSource>(std::move(file));
}

}  // namespace tarnwell::http
