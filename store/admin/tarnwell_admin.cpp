// tarnwell-admin: sets up and changes the store that tarnwelld and tarnweb read.
#include <iostream>
#include <string>
#include <vector>

#include "store/admin/commands.h"

namespace tarnwell::admin {
namespace {

constexpr const char* kUsage = R"(Usage: tarnwell-admin COMMAND ...

Sets up the store (ROSTERY_DB, else <home>/rostery.db) that tarnwelld and tarnweb read.

  init                                  create the store if it does not exist
  config show                           print the server configuration
  config set [--address A] [--port P] [--web-address A] [--web-port P]
             [--admin NAME] [--password PW | --password-stdin]
                                        change the server configuration
                                        (A: IPv4 address or "any")
  user add NAME [--password PW | --password-stdin] [--quota BYTES] [--group G]...
  user del NAME
  user list                             name, quota in bytes, groups
  user passwd NAME (PW | --password-stdin)
  user quota NAME BYTES                 BYTES may end in K, M, G or T; 0 = no quota
  group add NAME
  group del NAME
  group list                            name, number of members
  group members NAME
  group adduser GROUP USER
  datastore add NAME PATH [--dedicated] [--readonly] [--check-users] [--check-filters]
                [--group G:LEVEL]...    LEVEL: full, readonly or none
  datastore list                        id, name, path, flags
  datastore del NAME

Exit status: 0 done, 1 failed, 2 wrong usage.
)";

}  // namespace

int fail(const std::string& message) {
  std::cerr << "tarnwell-admin: " << message << "\n";
  return kExitFailed;
}

int usage_error(const std::string& message) {
  std::cerr << "tarnwell-admin: " << message << "\nTry 'tarnwell-admin --help'.\n";
  return kExitUsage;
}

}  // namespace tarnwell::admin

int main(int argc, char** argv) {
  using namespace tarnwell::admin;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    // With no arguments at all, the usage goes to stderr and the exit code is kExitUsage, unlike
    // --help.
    std::cerr << kUsage;
    return kExitUsage;
  }
  // Every argument up to "--" is scanned, not just the first, so "user add --help" also prints the
  // help. A "--help" after "--" is left for the command to treat as a word.
  for (const std::string& arg : args) {
    if (arg == "--") break;
    // Help goes to stdout and exits with kExitOk, before any command runs or the store is opened.
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return kExitOk;
    }
  }
  std::string command = args.front();
  // The command word is removed, so each command_* sees only the words after its own name, as
  // commands.h requires.
  args.erase(args.begin());
  if (command == "init") return command_init(args);
  if (command == "config") return command_config(args);
  if (command == "user") return command_user(args);
  if (command == "group") return command_group(args);
  if (command == "datastore") return command_datastore(args);
  // Any other first word, including an option such as "--version", ends up here with exit code 2.
  return usage_error("unknown command \"" + command + "\"");
}
