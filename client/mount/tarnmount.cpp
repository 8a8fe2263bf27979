// tarnmount: mounts a datastore of a Tarnwell file server as a local folder (FUSE).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/dir_calls.h"
#include "client/mount/session_pool.h"
#include "client/mount/tarn_fs.h"
#include "client/utf16.h"

namespace {

using namespace tarnwell;

// The help text, written to standard output after --help and to standard error after any usage
// error that parse reports.
constexpr char kUsage[] =
    "Usage: tarnmount [-H host] [-p port] [-u user] DATASTORE MOUNTPOINT [-o options] [-f]\n"
    "\n"
    "Mounts a datastore of a Tarnwell file server on MOUNTPOINT; unmount with fusermount3 -u\n"
    "MOUNTPOINT (or Ctrl-C in the foreground).\n"
    "\n"
    "Options:\n"
    "  -H host     server name or IPv4 address (default 127.0.0.1)\n"
    "  -p port     server port (default 6260)\n"
    "  -u user     log in as user; the password comes from TARN_PASSWORD or a prompt\n"
    "  -f          stay in the foreground\n"
    "  -d          debug output of FUSE (implies -f)\n"
    "  -o opt,...  mount options: these of tarnmount, and any of mount.fuse3(8)\n"
    "     connections=N  connections to the server, requests in flight at once (default 4)\n"
    "     timeout=S      seconds to wait for a reply before the operation fails (default 20)\n"
    "     dedicated      the datastore is dedicated (rename targets lie in the user's folder);\n"
    "                    found by itself when the user has a quota there\n"
    "\n"
    "Owners, permission bits other than a file's write bit (the read-only attribute), and times\n"
    "are accepted without effect: the protocol carries none of them. Hard links and symbolic\n"
    "links are not supported.\n";

// Accepts only a whole base-10 number inside [low, high], and leaves *value untouched on false.
// Example: "12x" stops strtoll at 'x', so *end is not '\0'; "0" with low 1 fails the range check;
// an overflow sets errno.
bool parse_number(const std::string& text, long long low, long long high, long long* value) {
  char* end = nullptr;
  // strtoll reports overflow only through errno, so errno is cleared first.
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// Reads a password from the terminal without echo.
bool prompt_password(const std::string& user, std::string* password) {
  // Opens the controlling terminal directly, so the prompt works even when standard input or
  // output are redirected; O_CLOEXEC keeps the descriptor out of any child.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  const std::string prompt = "Password for " + user + ": ";
  [[maybe_unused]] ssize_t w = ::write(tty, prompt.data(), prompt.size());
  termios saved{};
  // tcgetattr fails when /dev/tty is not a terminal; echo is then left alone and the saved
  // settings are never written back.
  const bool is_terminal = tcgetattr(tty, &saved) == 0;
  if (is_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards input typed before the prompt, so earlier keystrokes do not become part
    // of the password.
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  password->clear();
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') password->push_back(c);
  // Echo comes back before returning, and the newline is written because the Enter key was not
  // echoed.
  if (is_terminal) tcsetattr(tty, TCSAFLUSH, &saved);
  w = ::write(tty, "\n", 1);
  close(tty);
  // Returns true once the terminal opened, even when reading stopped at end of input, so the
  // password can be empty.
  return true;
}

// Everything the command line gives; target also carries the host, port and timeout the pool
// connects with, keeping the MountTarget defaults when no option sets them.
struct Settings {
  mount::MountTarget target;
  std::string user;
  std::string datastore;
  std::string mountpoint;
  size_t connections = 4;
  bool dedicated = false;
  bool foreground = false;
  bool debug = false;
  std::vector<std::string> fuse_options;  // -o options passed on
};

// Takes this program's -o options out of a comma list; false on a bad value.
bool take_options(const std::string& list, Settings* settings) {
  size_t pos = 0;
  // The test uses <= so an empty item after a final comma is visited and skipped; pos passes
  // list.size() after the last item. Example: "ro,connections=8" passes "ro" on to FUSE and sets 8
  // connections.
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    const std::string option = list.substr(pos, end - pos);
    pos = end + 1;
    if (option.empty()) continue;
    long long number = 0;
    // rfind(prefix, 0) == 0 tests for a prefix; substr(12) skips the 12 characters of
    // "connections=".
    if (option.rfind("connections=", 0) == 0) {
      if (!parse_number(option.substr(12), 1, 64, &number)) return false;
      settings->connections = static_cast<size_t>(number);
    } else if (option.rfind("timeout=", 0) == 0) {
      // substr(8) skips "timeout="; the value is whole seconds from 1 to 3600.
      if (!parse_number(option.substr(8), 1, 3600, &number)) return false;
      settings->target.timeout = std::chrono::seconds(number);
    } else if (option == "dedicated") {
      settings->dedicated = true;
    } else {
      // Any name this program does not know goes to fuse_main, which judges it.
      settings->fuse_options.push_back(option);
    }
  }
  return true;
}

// 0 with the settings, or the exit status: 2 for a usage error, 0 after --help.
int parse(int argc, char** argv, Settings* settings) {
  // Returns -1 after printing help (main exits 0 on it), 2 on any usage error, and 0 with the
  // settings filled in.
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    }
    if (arg == "-f") {
      settings->foreground = true;
      continue;
    }
    if (arg == "-d") {
      settings->debug = true;
      continue;
    }
    // Each of these takes the next argument as its value, so a missing value is a usage error.
    if (arg == "-H" || arg == "-p" || arg == "-u" || arg == "-o") {
      if (i + 1 >= argc) return 2;
      const std::string value = argv[++i];
      long long number = 0;
      if (arg == "-H") {
        settings->target.host = value;
      } else if (arg == "-p") {
        if (!parse_number(value, 1, 65535, &number)) return 2;
        settings->target.port = static_cast<uint16_t>(number);
      } else if (arg == "-u") {
        settings->user = value;
      } else if (!take_options(value, settings)) {
        return 2;
      }
      continue;
    }
    // A lone "-" counts as a positional argument; any other unknown dash option is a usage error.
    if (arg.size() > 1 && arg[0] == '-') return 2;
    positional.push_back(arg);
  }
  // DATASTORE and MOUNTPOINT, in that order, may stand anywhere among the options, but there must
  // be exactly two.
  if (positional.size() != 2) return 2;
  settings->datastore = positional[0];
  settings->mountpoint = positional[1];
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (const int rc = parse(argc, argv, &settings); rc != 0) {
    if (rc < 0) return 0;
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The protocol carries names as UTF-16, so the datastore, user and password are converted from
  // the UTF-8 command line.
  settings.target.datastore = client::utf8_to_utf16(settings.datastore);
  if (!settings.user.empty()) {
    std::string password;
    // The environment variable takes precedence over the prompt, so a mount can run without a
    // terminal.
    if (const char* from_env = std::getenv("TARN_PASSWORD")) {
      password = from_env;
    } else if (!prompt_password(settings.user, &password)) {
      std::fprintf(stderr, "tarnmount: no password: set TARN_PASSWORD or run on a terminal\n");
      return 1;
    }
    settings.target.user = client::utf8_to_utf16(settings.user);
    settings.target.password = client::utf8_to_utf16(password);
  }

  // The pool starts before FUSE mounts anything, so a wrong host, login or datastore ends here
  // with status 1 and the mountpoint is left untouched.
  mount::SessionPool pool(settings.target, settings.connections);
  std::string error;
  if (!pool.start(&error)) {
    std::fprintf(stderr, "tarnmount: %s on %s:%u: %s\n", settings.datastore.c_str(), settings.target.host.c_str(),
                 settings.target.port, error.c_str());
    return 1;
  }
  mount::FsOptions options;
  options.dedicated = settings.dedicated;
  // realpath gives the absolute form that FsOptions expects; if it fails, options.mountpoint stays
  // empty.
  if (char* absolute = realpath(settings.mountpoint.c_str(), nullptr)) {
    options.mountpoint = absolute;
    std::free(absolute);
  }
  // Asks the server for the volume figures over one pooled connection; on failure the mount stays
  // writable and keeps the dedicated setting from -o.
  auto figures = pool.call<client::VolumeFigures>(
      [](client::Client& c, uint64_t ds) { return client::volume_info(c, ds); });
  if (figures.ok()) {
    options.read_only = figures.value.read_only;
    // Quota figures come only from a dedicated datastore.
    if (figures.value.quota_mode) options.dedicated = true;
  }

  // The argument vector for fuse_main is built anew: the program name, the mountpoint, -f and -d
  // when given, and two -o groups.
  std::vector<std::string> args = {"tarnmount", settings.mountpoint};
  if (settings.foreground) args.push_back("-f");
  if (settings.debug) args.push_back("-d");
  // Worker threads beyond the connections would only wait for one.
  args.push_back("-o");
  // With the default 4 connections this gives max_threads=8 and max_idle_threads=4; with
  // connections=1 the floors give 4 and 2.
  args.push_back("max_threads=" + std::to_string(std::max<size_t>(settings.connections * 2, 4)) +
                 ",max_idle_threads=" + std::to_string(std::max<size_t>(settings.connections, 2)));
  // fsname and subtype name the mount as tarn:DATASTORE of type fuse.tarn; ro is added when the
  // server reports the datastore read-only, and the user's options come last.
  std::string fuse_options = "fsname=tarn:" + settings.datastore + ",subtype=tarn";
  if (options.read_only) fuse_options += ",ro";
  for (const std::string& option : settings.fuse_options) fuse_options += "," + option;
  args.push_back("-o");
  args.push_back(fuse_options);
  std::vector<char*> argv_fuse;
  // The pointers point into args, which must outlive fuse_main and must not be resized after this
  // loop.
  for (std::string& arg : args) argv_fuse.push_back(arg.data());
  argv_fuse.push_back(nullptr);

  // fs lives on main's stack for the whole of fuse_main, which hands it back to each operation as
  // private data.
  mount::TarnFs fs(pool, options);
  // The count leaves out the terminating null pointer; the return value of fuse_main becomes the
  // exit status.
  return fuse_main(static_cast<int>(argv_fuse.size() - 1), argv_fuse.data(), &mount::TarnFs::operations(), &fs);
}
