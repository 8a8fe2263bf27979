// tarnweb: the web administration service. Loads the configuration, binds to the control
// interface, runs the HTTP engine with the administration pages until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "control/control_client.h"
#include "platform/home.h"
#include "platform/service/service.h"
#include "store/rostery.h"
#include "web/admin/admin_config.h"
#include "web/admin/routes.h"
#include "web/engine/http.h"

namespace {

// True when a stop signal waits (they are blocked, so none is lost between two checks).
bool stop_requested() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwell;
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("tarnweb: Tarnwell web administration. No options; see TARNWELL_HOME.\n");
    return 0;
  }
  platform::block_stop_signals();
  platform::ignore_sigpipe();
  platform::raise_open_file_limit();

  ServerConfig& config = admin::process_config();
  if (LoadServerConfig(&config) != 0) std::fprintf(stderr, "tarnweb: cannot load the server configuration\n");
  std::string root = platform::web_root().string();
  // The binding contacts nobody until the first call, so tarnweb starts whether or not
  // tarnwelld runs.
  control::ControlBinding::bind_process(platform::control_socket_path());

  http::ContextPtr context = http::create_context();
  // CGI off: the pages use none, and a datastore placed under the web root must not be able to
  // run programs as this service's user.
  http::set_option(*context, "cgi_ext", nullptr);
  http::set_option(*context, "ports", std::to_string(config.control_port).c_str());
  http::set_option(*context, "root", root.c_str());
  // Nor do the pages run commands through SSI.
  http::set_ssi_exec(*context, false);
  // The administrator of the configuration, read at every request: a change on the settings
  // page applies to the next request.
  http::set_credentials_provider(*context, []() -> std::optional<http::DigestAccount> {
    auto credentials = admin::admin_credentials(admin::process_config());
    if (!credentials) return std::nullopt;
    return http::DigestAccount{credentials->user, credentials->ha1};
  });
  if (!admin::register_pages(*context)) {
    std::fprintf(stderr, "tarnweb: this engine has no SSI functions; the pages show no lists\n");
  }

  platform::notify_service_manager("READY=1");
  while (!stop_requested()) http::poll_once(*context, 1000);
  platform::notify_service_manager("STOPPING=1");
  return 0;
}
