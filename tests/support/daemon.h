// A real tarnwelld in a temporary home: a store prepared through the store's C interface, the
// daemon started on a free loopback port, stopped with SIGTERM.
#pragma once

#include <memory>
#include <string>

#include "store/rostery.h"
#include "tests/support/support.h"

namespace tarnwell::test {

struct DatastoreSpec {
  std::string name;
  std::string path;       // the exported folder (created when missing)
  bool dedicated = false;
  int32_t check_flags = 0;  // bit 0 per-user access, bit 1 IP filter rules
  bool read_only = false;
};

class Daemon {
 public:
  // Prepares the store of home (ServerConfig on 127.0.0.1 and a free port); start() runs it.
  explicit Daemon(const TempHome& home);
  ~Daemon();

  int port() const { return port_; }

  // Store set-up, before or while the daemon runs (it reads datastores at start).
  int32_t add_datastore(const DatastoreSpec& spec);
  int32_t add_user(const std::string& name, const std::string& password, long long quota = 0);
  int32_t add_group(const std::string& name);
  void add_member(const std::string& user, const std::string& group);
  void link_group(int32_t datastore_id, const std::string& group, int level);
  // An IP filter rule of a datastore (owner id + 30000), address in dotted form.
  void add_datastore_filter(int32_t datastore_id, const std::string& address, int level);

  // Starts tarnwelld and waits for its port.
  void start();
  // SIGTERM; the exit status, or nullopt when it did not end in time.
  std::optional<int> stop();
  Process* process() { return process_.get(); }
  // Everything the daily logs hold.
  std::string log_text() const;

 private:
  const TempHome& home_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace tarnwell::test
