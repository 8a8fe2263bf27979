// tarn: a command-line client of the Tarnwell file server.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/tarn_dirs.h"
#include "client/tarn_files.h"
#include "client/utf16.h"

namespace {

using namespace tarnwell;

// The general help text; --help prints the file and folder command lists of the other modules
// after it.
constexpr char kUsage[] =
    "Usage: tarn [-H host] [-p port] [-u user] [-t seconds] COMMAND [ARGS...]\n"
    "\n"
    "Options:\n"
    "  -H host     server name or IPv4 address (default 127.0.0.1)\n"
    "  -p port     server port (default 6260)\n"
    "  -u user     log in as user; the password comes from TARN_PASSWORD or a prompt\n"
    "  -t seconds  how long to wait for a reply (default 30)\n"
    "\n"
    "Commands:\n"
    "  datastores              list the datastores\n"
    "  users                   list the users\n"
    "  mount NAME              mount a datastore and print its handle\n"
    "  raw TYPE [HANDLE [HEX]] send one request frame and print the reply\n";

// Always returns 1, so a caller can return its result directly as the exit status.
int fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "tarn: %s: %s\n", what.c_str(), why.c_str());
  return 1;
}

template <typename T>
int fail(const std::string& what, const client::Result<T>& result) {
  // The server's own message is preferred; without one, the status code is turned into text.
  return fail(what, result.error.empty() ? client::describe_status(result.status) : result.error);
}

// Reads a password from the terminal without echo.
bool prompt_password(const std::string& user, std::string& password) {
  // Opens /dev/tty so the prompt works with redirected streams; echo is turned off only when it is
  // a terminal, and TCSAFLUSH drops typed-ahead input.
  const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  const std::string prompt = "Password for " + user + ": ";
  [[maybe_unused]] ssize_t w = write(tty, prompt.data(), prompt.size());
  termios saved{};
  const bool is_terminal = tcgetattr(tty, &saved) == 0;
  if (is_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  password.clear();
  char c = 0;
  while (read(tty, &c, 1) == 1 && c != '\n') password.push_back(c);
  // Restores echo, then prints the newline that the unechoed Enter key left out.
  if (is_terminal) tcsetattr(tty, TCSAFLUSH, &saved);
  w = write(tty, "\n", 1);
  close(tty);
  return true;
}

// Names arrive as UTF-16 and are printed in UTF-8, one per line.
void print_names(const std::vector<std::u16string>& names) {
  for (const auto& name : names) std::printf("%s\n", client::utf16_to_utf8(name).c_str());
}

// Base 0 lets strtoll read decimal, 0x hex and leading-0 octal, so "16", "0x10" and "020" all give
// 16; trailing text or overflow fails.
bool parse_number(const char* text, int64_t& value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return false;
  value = parsed;
  return true;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& bytes) {
  // Two digits make one byte, so an odd length cannot be decoded; "0aFF" gives the bytes 0x0a and
  // 0xff.
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long value = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at a character that is not a hex digit, so "0g" leaves *end at 'g' and the
    // whole payload is refused.
    if (*end != '\0') return false;
    bytes.push_back(static_cast<uint8_t>(value));
  }
  return true;
}

// Sends one hand-built frame: TYPE, then an optional HANDLE and an optional HEX payload,
// defaulting to handle 0 and an empty payload.
int run_raw(client::Client& connection, const std::vector<std::string>& args) {
  int64_t type = 0;
  int64_t handle = 0;
  std::vector<uint8_t> payload;
  // More than three arguments, or any argument that does not parse, is a usage error with status
  // 2.
  if (args.empty() || !parse_number(args[0].c_str(), type) ||
      (args.size() > 1 && !parse_number(args[1].c_str(), handle)) ||
      (args.size() > 2 && !parse_hex(args[2], payload)) || args.size() > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // type is cast to 32 bits and handle to unsigned 64 bits, so a handle of -1 is sent as the
  // all-ones value.
  if (!connection.send_request(static_cast<int32_t>(type), static_cast<uint64_t>(handle), payload)) {
    return fail("raw", connection.error());
  }
  // One reply is read for the one request; its header fields are printed, then its payload as hex.
  std::optional<client::Reply> reply = connection.read_reply();
  if (!reply) return fail("raw", connection.error());
  std::printf("type %" PRId32 " length %" PRIu32 " handle %" PRIu64 " status %" PRId32
              " count %" PRIu32 "\n",
              reply->header.type, reply->header.payload_length, reply->header.datastore_handle,
              reply->header.status, reply->header.count);
  for (size_t i = 0; i < reply->payload.size(); ++i) {
    // A newline follows every 32nd byte and the last one, so 40 bytes print as a line of 32 and a
    // line of 8.
    std::printf("%02x%s", reply->payload[i], (i + 1) % 32 == 0 || i + 1 == reply->payload.size() ? "\n" : "");
  }
  return 0;
}

}  // namespace

// Options must come before COMMAND: the loop stops at the first argument that does not start with
// '-'.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  uint16_t port = 6260;
  std::string user;
  int64_t timeout_seconds = 30;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    const std::string option = argv[arg];
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(client::kFileCommandsUsage, stdout);
      std::fputs(client::kDirCommandsUsage, stdout);
      return 0;
    }
    // Every option except --help takes a value, so an option given as the last argument is a usage
    // error.
    if (arg + 1 >= argc) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const char* value = argv[++arg];
    int64_t number = 0;
    if (option == "-H") {
      host = value;
    } else if (option == "-p" && parse_number(value, number) && number > 0 && number < 65536) {
      port = static_cast<uint16_t>(number);
    } else if (option == "-u") {
      user = value;
    } else if (option == "-t" && parse_number(value, number) && number > 0 && number < 86400) {
      timeout_seconds = number;
    } else {
      std::fprintf(stderr, "tarn: bad option %s %s\n", option.c_str(), value);
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (arg >= argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[arg++];
  const std::vector<std::string> args(argv + arg, argv + argc);

  // The timeout bounds each wait for a reply on this single connection.
  client::Client connection{std::chrono::seconds(timeout_seconds)};
  if (!connection.connect(host, port)) return fail("connect", connection.error());

  // Login happens only with -u; otherwise every command runs on the connection without logging in.
  if (!user.empty()) {
    std::string password;
    if (const char* from_env = std::getenv("TARN_PASSWORD")) {
      password = from_env;
    } else if (!prompt_password(user, password)) {
      return fail("login", "no password: set TARN_PASSWORD or run on a terminal");
    }
    auto result = connection.login(client::utf8_to_utf16(user), client::utf8_to_utf16(password));
    if (!result.ok()) return fail("login as " + user, result);
  }

  // Each built-in command needs its exact argument count; a wrong count falls through to the file
  // and folder tables and finally to the unknown-command error.
  if (command == "datastores" && args.empty()) {
    auto result = connection.list_datastores();
    if (!result.ok()) return fail("list datastores", result);
    print_names(result.value);
    return 0;
  }
  if (command == "users" && args.empty()) {
    auto result = connection.list_users();
    if (!result.ok()) return fail("list users", result);
    print_names(result.value);
    return 0;
  }
  if (command == "mount" && args.size() == 1) {
    auto result = connection.mount(client::utf8_to_utf16(args[0]));
    if (!result.ok()) return fail("mount " + args[0], result);
    std::printf("%" PRIu64 "\n", result.value);
    return 0;
  }
  if (command == "raw") return run_raw(connection, args);
  // The file and folder modules report usage errors as status 2, and the general usage is printed
  // here after them.
  if (client::is_file_command(command)) {
    const int status = client::run_file_command(connection, command, args);
    if (status == 2) std::fputs(kUsage, stderr);
    return status;
  }
  if (client::is_dir_command(command)) {
    const int status = client::run_dir_command(connection, command, args);
    if (status == 2) std::fputs(kUsage, stderr);
    return status;
  }
  std::fprintf(stderr, "tarn: unknown command or arguments: %s\n", command.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}
