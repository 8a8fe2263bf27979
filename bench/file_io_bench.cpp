// Sequential read and write throughput of one large file through the client library against
// tarnwelld on loopback, in 1 MiB requests, as a ratio of the raw loopback TCP bandwidth
// measured in the same run; and open + read 4 KiB + close cycles per second.
//
// Usage: file_io_bench [MiB (default 1024)] [seconds for the cycles (default 3)]
//        (tarnwelld is taken from this program's folder; the store and the datastore live in a
//        temporary home that is removed at the end)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/file_calls.h"
#include "store/rostery.h"

// Declared so that posix_spawn can hand tarnwelld this process's environment, including the three
// variables main sets, which point it at the temporary home.
extern char** environ;

namespace {

using namespace std::chrono;
using namespace tarnwell;

// The size of every client write and read request, of every send in the loopback measurement and
// of every local fwrite; main's total is always a whole number of these, since it is mib shifted
// left by 20.
constexpr uint32_t kRequest = 1 << 20;

// Binds to port 0 on loopback (sin_port stays zero from the value-initialized address), so the
// system picks the port, reads it back with getsockname and closes the socket; the number is then
// written into tarnwelld's configuration.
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

// Raw loopback bandwidth: one connection, `total` bytes sent in 1 MiB sends and drained by a
// reader thread. Bytes per second.
double loopback_bandwidth(uint64_t total) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  // The receiving side accepts the one connection and drains it until `total` bytes have arrived,
  // or until recv returns 0 or fails.
  std::thread reader([listener, total] {
    int fd = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(kRequest);
    uint64_t got = 0;
    while (got < total) {
      ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // When the connection cannot be made, the bandwidth reported is 0 bytes per second.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    close(listener);
    reader.join();
    return 0;
  }
  std::vector<char> buffer(kRequest, 'x');
  // The clock starts only once the connection exists and stops after the reader has joined, so the
  // time covers delivery of the data and not just its hand-off to the send buffer.
  const auto start = steady_clock::now();
  uint64_t sent = 0;
  while (sent < total) {
    // The min keeps the last send within `total`, and MSG_NOSIGNAL turns a closed peer into an
    // error return instead of a signal.
    ssize_t n = send(fd, buffer.data(), std::min<uint64_t>(buffer.size(), total - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  // Sending the FIN lets the reader's recv return 0 and end even if the sending loop stopped
  // before `total`.
  shutdown(fd, SHUT_WR);
  reader.join();
  const double seconds = duration<double>(steady_clock::now() - start).count();
  close(fd);
  close(listener);
  // Divides the bytes actually sent by the elapsed time; for example, 1024 MiB sent in 0.5 s gives
  // 2048 MiB/s.
  return static_cast<double>(sent) / seconds;
}

// Writes a configuration listening on loopback at the chosen port, creates user bench with
// password pw in group benchers, and adds a datastore named bench on the share folder linked to
// that group; any failing step returns false and main exits with status 1.
bool prepare_store(int port, const std::filesystem::path& share) {
  ServerConfig config{};
  LoadServerConfig(&config);
  config.address = htonl(INADDR_LOOPBACK);
  config.port = static_cast<uint16_t>(port);
  if (SaveServerConfig(&config) != 0) return false;
  if (addedituser(-1, "bench", "pw", 0, "", 0) != 0) return false;
  if (addeditgroup(-1, "benchers", 0) != 0 || linkusergroup("bench", "benchers") != 0) return false;
  DatastoreRecord record{};
  record.id = -1;
  record.enabled = 1;
  record.check_flags = 1;
  const std::u16string name = u"bench";
  // The record is value-initialized, so the copied characters of the name and of the path are
  // followed by zeros whenever the text is shorter than the field.
  std::copy(name.begin(), name.end(), record.name);
  const std::string path = share.string();
  std::copy(path.begin(), path.end(), record.path);
  if (addeditnfstarget(&record) != 0) return false;
  return linknfstargetchap(record.id, "benchers", 0, 0) == 0;
}

// The same writes straight into a local file of the same folder: what the disk allows.
double local_write_rate(const std::filesystem::path& path, uint64_t total) {
  // Writes `total` bytes in 1 MiB fwrite calls; fflush hands the stdio buffer to the kernel before
  // the clock stops, with no fsync, and the file is removed afterwards so it does not appear in
  // the datastore.
  std::vector<uint8_t> chunk(kRequest, 7);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  const auto start = steady_clock::now();
  for (uint64_t done = 0; done < total; done += kRequest) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) break;
  }
  std::fflush(f);
  const double seconds = duration<double>(steady_clock::now() - start).count();
  std::fclose(f);
  std::filesystem::remove(path);
  return static_cast<double>(total) / seconds;
}

// Divides by 1048576, so that 2097152 bytes per second reads as 2 MiB/s.
double mib_per_s(double bytes_per_s) { return bytes_per_s / (1 << 20); }

}  // namespace

// The first argument gives the file size in MiB and the second the seconds of open and close
// cycles; the default 1024 gives a total of 1073741824 bytes.
int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const double cycle_seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const uint64_t total = mib << 20;
  // A peer that closes then yields an error return on the socket instead of ending this process.
  signal(SIGPIPE, SIG_IGN);

  // mkdtemp fills in the XXXXXX in place; the variables must be set before prepare_store and
  // posix_spawn so that the store calls and tarnwelld both use this home.
  char home_template[] = "/tmp/tarnwell-filebench-XXXXXX";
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

  // tarnwelld is looked up in the folder that holds this benchmark's own executable.
  const std::string program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwelld").string();
  pid_t pid = -1;
  char* const child_argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, child_argv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  client::Client c(seconds(60));
  bool connected = false;
  // Tries up to 200 times, 50 ms apart, about 10 s in all, while tarnwelld starts listening.
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = c.connect("127.0.0.1", static_cast<uint16_t>(port));
    if (!connected) std::this_thread::sleep_for(milliseconds(50));
  }
  int exit_status = 1;
  uint64_t ds = 0;
  // The value of the mount result is the datastore number `ds` that every file call below takes.
  if (connected && c.login(u"bench", u"pw").ok()) {
    auto mounted = c.mount(u"bench");
    ds = mounted.value;
    connected = mounted.ok();
  } else {
    connected = false;
  }

  if (connected) {
    // Both reference rates are measured before the file test, and the local write goes to the
    // share folder, so it runs on the same file system.
    const double raw = loopback_bandwidth(total);
    const double local = local_write_rate(share / "local.bin", total);
    std::vector<uint8_t> chunk(kRequest);
    // Fills the chunk with i times 31 truncated to a byte, so the data is not one repeated value.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31);

    auto opened = client::open_file(c, ds, u"\\big.bin", client::kCreateAlways);
    auto start = steady_clock::now();
    bool ok = opened.ok();
    for (uint64_t offset = 0; ok && offset < total; offset += kRequest) {
      ok = client::write_file(c, ds, opened.value, offset, chunk).ok();
    }
    // The clock starts after the open, so the write rate covers only the 1 MiB writes.
    const double write_rate = static_cast<double>(total) / duration<double>(steady_clock::now() - start).count();

    start = steady_clock::now();
    // Reads the same handle back from offset 0; any read that returns less than a full 1 MiB
    // counts as a failure and ends the loop.
    for (uint64_t offset = 0; ok && offset < total; offset += kRequest) {
      auto read = client::read_file(c, ds, opened.value, offset, kRequest);
      ok = read.ok() && read.value.size() == kRequest;
    }
    const double read_rate = static_cast<double>(total) / duration<double>(steady_clock::now() - start).count();
    if (opened.ok()) (void)client::close_file(c, ds, opened.value);

    // small.bin is written straight into the share folder on the local disk, and the cycles then
    // open it through the server by the name \small.bin.
    std::filesystem::path small = share / "small.bin";
    FILE* f = std::fopen(small.c_str(), "wb");
    std::fwrite(chunk.data(), 1, 4096, f);
    std::fclose(f);
    long cycles = 0;
    start = steady_clock::now();
    const auto until = start + duration<double>(cycle_seconds);
    // Each cycle opens the file existing and for reading, reads 4 KiB at offset 0 and closes it,
    // stopping at the first failure.
    while (ok && steady_clock::now() < until) {
      auto h = client::open_file(c, ds, u"\\small.bin", client::kOpenExisting, 0, client::kGenericRead);
      ok = h.ok() && client::read_file(c, ds, h.value, 0, 4096).ok() && client::close_file(c, ds, h.value).ok();
      ++cycles;
    }
    // For example, 3000 cycles in 3.0 s give 1000 per second.
    const double cycle_rate = static_cast<double>(cycles) / duration<double>(steady_clock::now() - start).count();

    if (!ok) {
      std::fprintf(stderr, "a request failed: %s\n", c.error().c_str());
    } else {
      std::printf("file of %" PRIu64 " MiB in 1 MiB requests, one connection\n", mib);
      std::printf("%-24s %10.0f MiB/s\n", "raw loopback TCP", mib_per_s(raw));
      std::printf("%-24s %10.0f MiB/s\n", "local write (disk bound)", mib_per_s(local));
      // The write rate is shown as a percentage of the raw loopback rate and of the local write
      // rate.
      std::printf("%-24s %10.0f MiB/s %6.0f%% %6.0f%% of local\n", "sequential write", mib_per_s(write_rate),
                  100.0 * write_rate / raw, 100.0 * write_rate / local);
      std::printf("%-24s %10.0f MiB/s %6.0f%%\n", "sequential read", mib_per_s(read_rate), 100.0 * read_rate / raw);
      std::printf("%-24s %10.0f per second\n", "open+read 4 KiB+close", cycle_rate);
      exit_status = 0;
    }
  } else {
    std::fprintf(stderr, "cannot log in and mount: %s\n", c.error().c_str());
  }

  // The client closes first, then tarnwelld gets SIGTERM and is waited for before the temporary
  // home is removed.
  c.close();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
  return exit_status;
}
