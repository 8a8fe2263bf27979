// Log lines through scrivlet, console diagnostics to stdout.
#include "server/engine/server_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "eventlog/scrivlet.h"

namespace tarnwell::server {

namespace {

// scrivlet cuts messages at 10,239 bytes; format into as much.
constexpr size_t kLogMessageBytes = 10240;
constexpr size_t kConsoleChars = 512;

}  // namespace

void log_line(int level, const char* format, ...) {
  char message[kLogMessageBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  SysLog("", level, "%s", message);
}

void log_notice(const char* format, ...) {
  char message[kLogMessageBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  SysLog(nullptr, kLogNotice, "%s", message);
}

void console_line(const char* format, ...) {
  if (fcntl(STDOUT_FILENO, F_GETFD) < 0) return;
  char text[kConsoleChars];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return;
  size_t size = static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
  // A diagnostic that cannot be written is lost; there is nowhere else to report it.
  [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, text, size);
}

}  // namespace tarnwell::server
