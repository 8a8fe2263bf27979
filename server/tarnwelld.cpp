// tarnwelld: the file server daemon. Runs in the foreground; SIGTERM or SIGINT stops it.
#include <cstdio>
#include <cstring>

#include "control/control_server.h"
#include "platform/files/files.h"
#include "platform/service/service.h"
#include "server/control/registry_control_service.h"
#include "server/engine/connection_engine.h"
#include "server/engine/registry_client_table.h"
#include "server/engine/server_log.h"
#include "server/protocol/dispatcher.h"
#include "server/protocol/handlers.h"
#include "server/registry/file_server.h"
#include "server/registry/load_configuration.h"
#include "store/rostery.h"

#ifndef TARNWELL_VERSION
#define TARNWELL_VERSION "0.1.0"
#endif

namespace {

using namespace tarnwell;

constexpr char kUsage[] =
    "Usage: tarnwelld [--help | --version]\n"
    "The Tarnwell file server. Runs in the foreground until SIGTERM or SIGINT.\n"
    "Home: TARNWELL_HOME, else the program's folder; store: ROSTERY_DB, else <home>/rostery.db;\n"
    "log files: <home>/html/logs.\n";

int serve() {
  // Before any thread exists, so that every thread inherits the blocked stop signals and only
  // the main thread's sigwait receives them.
  platform::block_stop_signals();
  platform::ignore_sigpipe();
  platform::raise_open_file_limit();

  // Every file access is confined beneath its datastore root by openat2; without it the
  // confinement cannot be guaranteed, so the service does not run at all.
  if (!platform::files::openat2_supported()) {
    std::fputs("tarnwelld: the kernel lacks openat2 with RESOLVE_BENEATH (Linux 5.6 or later)\n", stderr);
    server::log_line(server::kLogError, "the kernel lacks openat2, file service refused");
    return 1;
  }

  // The registry outlives the engine (declared first, destroyed last): rows and datastores are
  // released by the engine's stop.
  registry::FileServer file_server;
  ServerConfig config{};
  // Whatever could not be loaded has been logged; the service starts with what was.
  (void)registry::load_configuration(file_server, config);

  server::Dispatcher dispatcher(&file_server, [&file_server](uint64_t handle) {
    return file_server.find_datastore(handle);
  });
  server::install_handlers(dispatcher);
  server::RegistryClientTable client_table(file_server);
  server::ConnectionEngine engine(dispatcher, &client_table);
  // A failed start has been logged; the service goes on without a file service.
  (void)engine.start({config.address, config.port, 0});

  platform::notify_service_manager("READY=1");

  // The control interface is the last step of start-up and serves on threads of its own; a
  // failed start has been reported on the console and the file service goes on without it.
  server::RegistryControlService control_service(file_server);
  control::ControlServer control_server(control_service);
  (void)control_server.start();
  platform::wait_for_stop_signal();

  platform::notify_service_manager("STOPPING=1");
  // No control call may change the registry while the engine stops.
  control_server.stop();
  engine.stop();
  platform::notify_service_manager("STATUS=stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 && argc == 2) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0 && argc == 2) {
      std::puts("tarnwelld " TARNWELL_VERSION);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  return serve();
}
