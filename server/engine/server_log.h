// The file server's log lines (through scrivlet's SysLog) and its console diagnostics.
#pragma once

namespace tarnwell::server {

// Log levels of the file server's lines.
inline constexpr int kLogNotice = 0;     // start-up notice
inline constexpr int kLogException = 1;  // a caught exception
inline constexpr int kLogError = 2;

// One log line with an empty source text ("") at the given level.
void log_line(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One log line with no source text at all (the start-up notice).
void log_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A diagnostic for the console only, cut at 512 characters; nothing when there is no stdout.
void console_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarnwell::server
