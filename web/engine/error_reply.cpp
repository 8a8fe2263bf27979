// Error replies: a status line, a reason text (which may carry extra header lines) and a short body.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "web/engine/context.h"

namespace tarnwell::http {

size_t response_printf(Connection& c, const char* format, ...) {
  if (c.response.head > 0 && c.response.free_space() < kBufferSize / 2) c.response.compact();
  size_t space = c.response.free_space();
  if (space == 0) return 0;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(c.response.end(), space, format, args);
  va_end(args);
  if (n < 0) return 0;
  // vsnprintf keeps one byte for its NUL; the response has no use for it, the last byte is cut.
  size_t added = static_cast<size_t>(n) < space ? static_cast<size_t>(n) : space - 1;
  c.response.tail += added;
  return added;
}

void send_error(Connection& c, int status, const char* reason) {
  c.response.clear();
  // No body after HEAD, and none with 304: a body there would be read as the next response.
  if (c.method == kHead || status == 304) {
    response_printf(c, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n", status, reason,
                    status == 304 ? 0 : 12);
  } else {
    response_printf(c, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nError: %03d\r\n",
                    status, reason, status);
  }
  c.status = status;
  c.response_has_length = true;
  c.source_done = true;
}

void send_error_format(Connection& c, int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string reason(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(reason.data(), reason.size() + 1, format, args);
  va_end(args);
  send_error(c, status, reason.c_str());
}

}  // namespace tarnwell::http
