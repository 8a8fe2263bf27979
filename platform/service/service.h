// What a foreground daemon needs from the system: the stop signals, the systemd notify protocol,
// the open-file limit and SIGPIPE.
#pragma once

#include <string_view>

namespace tarnwell::platform {

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts later, so that only
// wait_for_stop_signal() receives them. Call first thing in main, before any thread exists.
void block_stop_signals();

// Waits until SIGTERM or SIGINT arrives (blocked by block_stop_signals); returns the signal.
int wait_for_stop_signal();

// Ignores SIGPIPE: a peer that goes away must fail a send with EPIPE, not end the process.
void ignore_sigpipe();

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit now in force.
unsigned long raise_open_file_limit();

// Sends one message of the systemd notify protocol ("READY=1", "STOPPING=1", "STATUS=...") to
// NOTIFY_SOCKET. Returns false when the variable is unset or the send failed; nothing else.
bool notify_service_manager(std::string_view message);

}  // namespace tarnwell::platform
