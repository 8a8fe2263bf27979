// Starting a child program from an argv array, in its own process group, with chosen descriptors.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnwell::http {

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no slash
  std::vector<std::string> env;   // NAME=value items; the child gets exactly these
  std::string directory;          // the child's working directory; empty: the engine's
  int stdin_fd = -1;              // descriptors the child gets as 0, 1 and 2; -1: /dev/null
  int stdout_fd = -1;
  int stderr_fd = -1;             // -1: the engine's own standard error
};

// Starts the child; its pid (which is also its process group), or -1 with errno set.
[[nodiscard]] pid_t spawn_child(const SpawnRequest& request);

}  // namespace tarnwell::http
