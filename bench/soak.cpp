// Soak run: many concurrent protocol clients doing mixed file operations against one tarnwelld
// for a given time. Reports every error, the operations and bytes per second, and the server's
// resident memory when it started, once all clients are connected, every minute, at the end of
// the load and after the clients left (it must stay flat: no growth with time at a steady load).
//
// Usage: soak [--clients N (1000)] [--seconds S (600)] [--sample S (60)]
//        (tarnwelld is taken from this program's folder; the store and the datastore live in a
//        temporary home that is removed at the end). Exit status 0 only without any error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/dir_calls.h"
#include "client/file_calls.h"
#include "store/rostery.h"

// Passed to posix_spawn so that tarnwelld inherits the home, database and control socket variables
// that main sets.
extern char** environ;

namespace {

using namespace std::chrono;
using namespace tarnwell;

// Defaults that parse overwrites from the command line.
struct Options {
  int clients = 1000;
  double seconds = 600;
  double sample = 60;
};

// Lets the system pick a loopback port by binding port 0, reads the number back and closes the
// socket; the port goes into tarnwelld's configuration.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

// Creates user soak with password pw in group soakers and a datastore named soak on the share
// folder linked to that group; returns false at the first step that fails.
bool prepare_store(int port, const std::filesystem::path& share) {
  ServerConfig config{};
  LoadServerConfig(&config);
  config.address = htonl(INADDR_LOOPBACK);
  config.port = static_cast<uint16_t>(port);
  if (SaveServerConfig(&config) != 0) return false;
  if (addedituser(-1, "soak", "pw", 0, "", 0) != 0) return false;
  if (addeditgroup(-1, "soakers", 0) != 0 || linkusergroup("soak", "soakers") != 0) return false;
  DatastoreRecord record{};
  record.id = -1;
  record.enabled = 1;
  record.check_flags = 1;
  const std::u16string name = u"soak";
  std::copy(name.begin(), name.end(), record.name);
  const std::string path = share.string();
  std::copy(path.begin(), path.end(), record.path);
  if (addeditnfstarget(&record) != 0) return false;
  return linknfstargetchap(record.id, "soakers", 0, 0) == 0;
}

// VmRSS of a process in KiB; 0 when it cannot be read.
long rss_kib(pid_t pid) {
  // The number after "VmRSS:" is in kB; strtol skips the spaces in front of it.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Raises the soft limit on open files to the hard one, since the benchmark holds one socket per
// client, 1000 by default.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What every client adds up, and the first few errors in words.
struct Totals {
  // The counters are updated by every client thread without a lock.
  std::atomic<uint64_t> operations{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> errors{0};
  std::mutex mutex;  // guards messages
  std::vector<std::string> messages;

  // Counts every error but keeps the text of only the first 20.
  void error(int client, const char* what, const std::string& detail) {
    errors.fetch_add(1);
    std::lock_guard lock(mutex);
    if (messages.size() < 20) messages.push_back("client " + std::to_string(client) + ": " + what + ": " + detail);
  }
};

// Start and stop shared by the clients: each waits until all have logged in, then works until
// the end of the load.
struct Phase {
  // Clients add to ready or failed and wait for go; main waits until ready plus failed equals the
  // client count. stop is atomic because the clients poll it without the mutex.
  std::mutex mutex;  // guards ready, failed, go
  std::condition_variable changed;
  int ready = 0;
  int failed = 0;
  bool go = false;
  std::atomic<bool> stop{false};
};

// Prefers the client's own error text; otherwise it describes the status and adds " (closed)" once
// the connection is gone.
std::string detail(const client::Client& c, int32_t status, const std::string& error) {
  return !error.empty() ? error : client::describe_status(status) + (c.connected() ? "" : " (closed)");
}

// One client: its own folder, a handful of files whose contents it knows, and a random mix of
// the file service's requests over one connection.
void run_client(int id, int port, Phase& phase, Totals& totals) {
  // The connection is tried up to 50 times, 100 ms apart.
  client::Client c(seconds(120));
  bool ok = false;
  uint64_t ds = 0;
  const std::string number = std::to_string(id);
  const std::u16string folder = u"\\c" + std::u16string(number.begin(), number.end());
  for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
    ok = c.connect("127.0.0.1", static_cast<uint16_t>(port));
    if (!ok) std::this_thread::sleep_for(milliseconds(100));
  }
  if (ok) {
    auto login = c.login(u"soak", u"pw");
    // When login fails, mount is not attempted, and a result carrying login's error and status
    // takes its place, so the message reports the login failure.
    auto mounted = login.ok() ? c.mount(u"soak") : client::Result<uint64_t>{login.error, login.status};
    ds = mounted.value;
    // Each client works in a folder of its own, such as \c42 for id 42, holding files \c42\f0.bin
    // to \c42\f3.bin.
    ok = mounted.ok() && client::create_directory(c, ds, folder).ok();
    if (!ok) totals.error(id, "login, mount and folder", detail(c, mounted.status, mounted.error));
  } else {
    totals.error(id, "connect", c.error());
  }
  {
    // Failed clients report in as well, so main's count reaches the total; they still wait for go
    // before returning.
    std::unique_lock lock(phase.mutex);
    ++(ok ? phase.ready : phase.failed);
    phase.changed.notify_all();
    phase.changed.wait(lock, [&] { return phase.go; });
  }
  if (!ok) return;

  // The seed depends only on the id, so each client's sequence of operations repeats from run to
  // run.
  std::mt19937 random(static_cast<uint32_t>(id) * 7919u + 1);
  constexpr int kFiles = 4;
  // Written data is at least 1024 bytes, so an empty slot always means the file is not there.
  std::vector<std::vector<uint8_t>> contents(kFiles);  // empty: the file does not exist
  auto path_of = [&](int n) { return folder + u"\\f" + char16_t(u'0' + n) + u".bin"; };
  // Every result is counted as an operation, failures included, and a failure is recorded with its
  // detail.
  auto check = [&](const char* what, const auto& result) {
    totals.operations.fetch_add(1);
    if (result.ok()) return true;
    totals.error(id, what, detail(c, result.status, result.error));
    return false;
  };

  // Out of every 100 draws: 30 write, 30 read, 12 list, 8 query, 8 rename, 7 delete, 3 volume and
  // 2 list datastores.
  while (!phase.stop.load() && c.connected()) {
    const int n = static_cast<int>(random() % kFiles);
    const int op = static_cast<int>(random() % 100);
    if (op < 30) {  // write a whole file
      // Sizes range from 1024 to 66559 bytes.
      std::vector<uint8_t> data(1024 + random() % (64 * 1024));
      for (auto& b : data) b = static_cast<uint8_t>(random());
      auto h = client::open_file(c, ds, path_of(n), client::kCreateAlways);
      if (!check("open for writing", h)) continue;
      auto w = client::write_file(c, ds, h.value, 0, data);
      if (check("write", w)) {
        totals.bytes.fetch_add(data.size());
        // The expected contents change only when the write succeeds.
        contents[n] = std::move(data);
      }
      check("close", client::close_file(c, ds, h.value));
    } else if (op < 60) {  // read a file back and compare
      // A slot with no file is skipped without counting an operation.
      if (contents[n].empty()) continue;
      auto h = client::open_file(c, ds, path_of(n), client::kOpenExisting, 0, client::kGenericRead);
      if (!check("open for reading", h)) continue;
      // Reads the whole file in one request, then compares it byte for byte with what was written.
      auto r = client::read_file(c, ds, h.value, 0, static_cast<uint32_t>(contents[n].size()));
      if (check("read", r)) {
        totals.bytes.fetch_add(r.value.size());
        if (r.value != contents[n]) totals.error(id, "read", "the contents differ from what was written");
      }
      check("close", client::close_file(c, ds, h.value));
    } else if (op < 72) {  // list the folder
      // Only entries that are not directories are counted; the count must equal the number of
      // non-empty slots.
      auto l = client::list_directory(c, ds, folder + u"\\");  // a folder path ends with a backslash
      if (check("list", l)) {
        size_t expected = 0;
        for (const auto& bytes : contents) expected += bytes.empty() ? 0 : 1;
        size_t files = 0;
        for (const auto& entry : l.value) files += entry.is_directory() ? 0 : 1;
        if (files != expected) totals.error(id, "list", std::to_string(files) + " files, expected " + std::to_string(expected));
      }
    } else if (op < 80) {  // query a file's size
      if (contents[n].empty()) continue;
      auto h = client::open_file(c, ds, path_of(n), client::kOpenExisting, 0, client::kGenericRead);
      if (!check("open for query", h)) continue;
      auto q = client::query_info(c, ds, h.value);
      if (check("query", q) && q.value.size != contents[n].size()) {
        totals.error(id, "query", "size " + std::to_string(q.value.size) + ", expected " + std::to_string(contents[n].size()));
      }
      check("close", client::close_file(c, ds, h.value));
    } else if (op < 88) {  // rename to another slot (replacing it)
      // The target is the next slot, wrapping around, so n = 3 renames to f0.bin; true replaces
      // any file already there.
      const int m = (n + 1) % kFiles;
      if (contents[n].empty()) continue;
      auto h = client::open_file(c, ds, path_of(n), client::kOpenExisting);
      if (!check("open for rename", h)) continue;
      if (check("rename", client::rename_file(c, ds, h.value, path_of(m), true))) {
        contents[m] = std::move(contents[n]);
        // Clearing the moved-from vector guarantees that the slot is empty, which marks the file
        // as gone.
        contents[n].clear();
      }
      check("close", client::close_file(c, ds, h.value));
    } else if (op < 95) {  // delete
      if (contents[n].empty()) continue;
      // Deletes by path, with no handle opened.
      if (check("delete", client::delete_file(c, ds, path_of(n)))) contents[n].clear();
    } else if (op < 98) {
      check("volume", client::volume_info(c, ds));
    } else {
      check("list datastores", c.list_datastores());
    }
  }
  c.close();
}

// Reads name and value pairs; any name it does not know makes it return false.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--clients") options.clients = std::atoi(argv[i + 1]);
    else if (name == "--seconds") options.seconds = std::atof(argv[i + 1]);
    else if (name == "--sample") options.sample = std::atof(argv[i + 1]);
    else return false;
  }
  // An odd argc means every name had a value, so "soak --clients" fails; a value that does not
  // parse as a number becomes 0 and is rejected.
  return argc % 2 == 1 && options.clients > 0 && options.seconds > 0 && options.sample > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr, "usage: soak [--clients N] [--seconds S] [--sample S]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  char home_template[] = "/tmp/tarnwell-soak-XXXXXX";
  const std::filesystem::path home = mkdtemp(home_template);
  const std::filesystem::path share = home / "share";
  std::filesystem::create_directories(home / "html" / "logs");
  std::filesystem::create_directories(home / "run");
  std::filesystem::create_directories(share);
  setenv("TARNWELL_HOME", home.c_str(), 1);
  setenv("ROSTERY_DB", (home / "rostery.db").c_str(), 1);
  setenv("TARNWELL_CONTROL_SOCKET", (home / "run" / "tarnwellsvc").c_str(), 1);
  const int port = free_port();
  if (!prepare_store(port, share)) {
    std::fprintf(stderr, "cannot prepare the store\n");
    return 1;
  }
  const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwelld").string();
  pid_t pid = -1;
  char* const child_argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, child_argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  // Gives tarnwelld 500 ms to start before the first memory sample; the clients retry their
  // connections in any case.
  std::this_thread::sleep_for(milliseconds(500));
  const long rss_started = rss_kib(pid);

  Phase phase;
  Totals totals;
  std::vector<std::thread> clients;
  clients.reserve(static_cast<size_t>(options.clients));
  for (int i = 0; i < options.clients; ++i) {
    // One thread per client.
    clients.emplace_back(run_client, i, port, std::ref(phase), std::ref(totals));
  }
  {
    std::unique_lock lock(phase.mutex);
    phase.changed.wait(lock, [&] { return phase.ready + phase.failed == options.clients; });
    phase.go = true;
    phase.changed.notify_all();
  }
  // Taken once every client has logged in and created its folder, or has failed.
  const long rss_connected = rss_kib(pid);
  std::printf("soak: %d clients (%d connected), %.0f s; tarnwelld RSS %ld KiB started, %ld KiB connected\n",
              options.clients, phase.ready, options.seconds, rss_started, rss_connected);
  std::fflush(stdout);

  // Converts seconds given as a double into a steady_clock duration.
  auto span = [](double s) { return duration_cast<steady_clock::duration>(duration<double>(s)); };
  const steady_clock::time_point start = steady_clock::now();
  const steady_clock::time_point end = start + span(options.seconds);
  steady_clock::time_point next_sample = start + span(options.sample);
  uint64_t last_operations = 0;
  auto last_at = start;
  // Sleeps until the next sample or the end, whichever comes first, and prints the operations per
  // second since the previous sample; for example, 120000 operations in 60 s print 2000. When
  // sample is longer than seconds, no sample line is printed.
  while (steady_clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, next_sample));
    if (steady_clock::now() >= next_sample) {
      const auto now = steady_clock::now();
      const uint64_t ops = totals.operations.load();
      std::printf("  at %4.0f s: %8.0f operations/s, RSS %ld KiB, errors %" PRIu64 "\n",
                  duration<double>(now - start).count(),
                  static_cast<double>(ops - last_operations) / duration<double>(now - last_at).count(),
                  rss_kib(pid), totals.errors.load());
      std::fflush(stdout);
      last_operations = ops;
      last_at = now;
      // Advances from the fixed schedule rather than from the current time, so printing does not
      // delay later samples.
      next_sample += span(options.sample);
    }
  }
  // Sampled while every client is still connected.
  const long rss_loaded = rss_kib(pid);
  // Clients finish the operation they are in, then leave their loops and close.
  phase.stop = true;
  for (auto& t : clients) t.join();
  // The elapsed time includes waiting for the clients to finish.
  const double elapsed = duration<double>(steady_clock::now() - start).count();
  // Waits one second after the clients have closed before the last memory sample.
  std::this_thread::sleep_for(seconds(1));
  const long rss_after = rss_kib(pid);

  std::printf("soak: %" PRIu64 " operations (%.0f/s), %.1f MiB moved (%.1f MiB/s), %" PRIu64 " errors\n",
              totals.operations.load(), static_cast<double>(totals.operations.load()) / elapsed,
              static_cast<double>(totals.bytes.load()) / (1 << 20),
              static_cast<double>(totals.bytes.load()) / (1 << 20) / elapsed, totals.errors.load());
  std::printf("soak: tarnwelld RSS %ld KiB started, %ld KiB connected, %ld KiB at the end of the load, "
              "%ld KiB after the clients left\n",
              rss_started, rss_connected, rss_loaded, rss_after);
  for (const auto& message : totals.messages) std::printf("  error: %s\n", message.c_str());

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // After SIGTERM, tarnwelld counts as ending well only if it exits normally with status 0.
  const bool server_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!server_ok) std::printf("soak: tarnwelld ended abnormally (status %d)\n", status);
  std::filesystem::remove_all(home);
  // Exits with status 0 only when no operation failed, no client failed to start and the server
  // ended well.
  return totals.errors.load() == 0 && phase.failed == 0 && server_ok ? 0 : 1;
}
