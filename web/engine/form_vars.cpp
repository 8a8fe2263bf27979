// Helpers for URI handlers: output formatting, form variables and request facts.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "web/engine/context.h"

namespace tarnwell::http {

// Appends formatted text after the output the handler has already used and cuts it at the buffer
// end; returns the bytes added, or 0 when the buffer is full or formatting fails.
size_t write_output(CallbackArg* arg, const char* format, ...) {
  if (arg->output.used >= arg->output.size) return 0;
  char* at = arg->output.buffer + arg->output.used;
  size_t space = arg->output.size - arg->output.used;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(at, space, format, copy);
  va_end(copy);
  size_t added = 0;
  if (n >= 0 && static_cast<size_t>(n) < space) {
    added = static_cast<size_t>(n);
  } else if (n >= 0) {
    // vsnprintf kept a byte for its NUL; format whole and cut at the free space exactly.
    std::string whole(static_cast<size_t>(n), '\0');
    // args is still unread here, because the first attempt consumed only the copy.
    std::vsnprintf(whole.data(), whole.size() + 1, format, args);
    std::memcpy(at, whole.data(), space);
    added = space;
  }
  va_end(args);
  arg->output.used += added;
  return added;
}

namespace {

// The value of the next occurrence of name at or after `from`; npos when there is none.
size_t find_value(const char* name, const char* data, size_t length, size_t from, size_t& value_end) {
  // Matches name case-insensitively, only at the start of data or right after '&', and only when
  // '=' follows; in "a=1&b=2&xa=3" the name "a" finds the value at 2 ending at 3, and "xa=3" does
  // not match.
  size_t name_size = std::strlen(name);
  if (name_size == 0) return std::string_view::npos;
  for (size_t i = from; i + name_size < length; ++i) {
    if (i > 0 && data[i - 1] != '&') continue;
    if (data[i + name_size] != '=') continue;
    if (strncasecmp(data + i, name, name_size) != 0) continue;
    size_t begin = i + name_size + 1;
    const void* amp = std::memchr(data + begin, '&', length - begin);
    value_end = amp ? static_cast<size_t>(static_cast<const char*>(amp) - data) : length;
    return begin;
  }
  return std::string_view::npos;
}

}  // namespace

int find_form_var(const char* name, const char* data, size_t length, char* buffer, size_t size) {
  if (!name || !data || !buffer || size == 0) return -1;
  size_t end = 0;
  size_t begin = find_value(name, data, length, 0, end);
  if (begin == std::string_view::npos) return -1;
  // Returns the count url_decode gives for the first value, or -1 when the name is absent or an
  // argument is missing.
  return static_cast<int>(url_decode(data + begin, end - begin, buffer, size));
}

// Decodes every value of name into buffer, joined by commas: "a=1&a=2" gives "1,2" and returns 3.
// The buffer is assumed to hold kJoinBufferSize bytes.
size_t join_form_var(const char* name, const char* data, size_t length, char* buffer) {
  size_t total = 0;
  buffer[0] = '\0';
  if (!name || !data) return 0;
  size_t from = 0, end = 0;
  while (true) {
    size_t begin = find_value(name, data, length, from, end);
    if (begin == std::string_view::npos) break;
    size_t separator = total > 0 ? 1 : 0;
    // Stops before a value when the comma plus at least one more byte would no longer fit.
    if (total + separator + 1 >= kJoinBufferSize) break;
    size_t n = url_decode(data + begin, end - begin, buffer + total + separator,
                          kJoinBufferSize - total - separator);
    // A value that decodes to nothing also ends the join, and buffer[total] restores the end after
    // the previous value.
    if (n == 0) {
      buffer[total] = '\0';
      break;
    }
    // The comma is written only after the value has decoded into the place past it, so a failed
    // decode leaves no trailing comma.
    if (separator) buffer[total] = ',';
    total += separator + n;
    from = end;
  }
  return total;
}

const char* find_content_length(const CallbackArg* arg) {
  if (!arg || !arg->connection) return nullptr;
  // The raw header text, not a parsed number.
  return arg->connection->headers.content_length.data;
}

const char* request_env(const CallbackArg* arg, std::string_view name) {
  if (!arg || !arg->connection) return nullptr;
  const Connection& c = *arg->connection;
  if (name == "REQUEST_METHOD") return c.method >= 0 ? kMethodNames[c.method] : nullptr;
  // This URI has been percent-decoded and had its dots removed, and it has no query; the form as
  // received is kept in raw_uri.
  if (name == "REQUEST_URI") return c.uri.c_str();
  if (name == "QUERY_STRING") return c.has_query ? c.query.c_str() : nullptr;
  if (name == "REMOTE_USER") return c.has_remote_user ? c.remote_user.c_str() : nullptr;
  if (name == "REMOTE_ADDR") return c.peer_text;
  return nullptr;
}

// Only these six header names are known, compared exactly with case included; any other name gives
// nullptr.
const char* request_header(const CallbackArg* arg, std::string_view name) {
  if (!arg || !arg->connection) return nullptr;
  const Headers& h = arg->connection->headers;
  if (name == "Origin") return h.origin.data;
  if (name == "Host") return h.host.data;
  if (name == "Referer") return h.referer.data;
  if (name == "Content-Type") return h.content_type.data;
  if (name == "Cookie") return h.cookie.data;
  if (name == "User-Agent") return h.user_agent.data;
  return nullptr;
}

}  // namespace tarnwell::http
