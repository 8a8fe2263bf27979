// tarnwell-admin init and config: create the store, show and change the server configuration.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/home.h"
#include "store/admin/arguments.h"
#include "store/admin/commands.h"
#include "store/admin/store_access.h"
#include "store/rostery.h"

namespace tarnwell::admin {
namespace {

std::optional<uint32_t> parse_address(const std::string& text) {
  if (text == "any") return 0;
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  // inet_pton accepts only dotted IPv4 text, so a host name or an IPv6 address returns nullopt.
  return address.s_addr;  // network order, as the configuration keeps it
}

std::string format_address(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{network_order};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::optional<uint16_t> parse_port(const std::string& text) {
  // Capping the text at five digits keeps stoul from throwing on overflow. Leading zeros are
  // accepted, so "00080" gives 80.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long port = std::stoul(text);
  // Port 0 is rejected, so both ports always stay in 1-65535.
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Copies text (checked to fit) into a fixed field and zeroes the rest.
void set_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  // At most size - 1 bytes are copied, so the last byte stays zero from the memset and the field
  // is always zero-terminated.
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

int show(const ServerConfig& config) {
  std::cout << "store: " << platform::store_path().string() << "\n"
            << "address: " << format_address(config.address) << "\n"
            << "port: " << config.port << "\n"
            << "web address: " << format_address(config.control_address) << "\n"
            << "web port: " << config.control_port << "\n"
            << "administrator: " << (config.admin_name[0] != 0 ? config.admin_name : "(none)") << "\n"
            << "password: " << (config.admin_password[0] != 0 ? "set" : "not set") << "\n";
  return kExitOk;
}

int set(const Arguments& arguments) {
  // Every option is checked before the store is touched.
  std::optional<uint32_t> address, web_address;
  std::optional<uint16_t> port, web_port;
  if (auto text = arguments.option("address")) {
    address = parse_address(*text);
    if (!address) return usage_error("--address needs an IPv4 address or \"any\", not \"" + *text + "\"");
  }
  if (auto text = arguments.option("web-address")) {
    web_address = parse_address(*text);
    if (!web_address) return usage_error("--web-address needs an IPv4 address or \"any\", not \"" + *text + "\"");
  }
  if (auto text = arguments.option("port")) {
    port = parse_port(*text);
    if (!port) return usage_error("--port needs a port number 1-65535, not \"" + *text + "\"");
  }
  if (auto text = arguments.option("web-port")) {
    web_port = parse_port(*text);
    if (!web_port) return usage_error("--web-port needs a port number 1-65535, not \"" + *text + "\"");
  }
  std::optional<std::string> admin = arguments.option("admin");
  // The name must leave room in the fixed field for the terminating zero that set_text writes.
  if (admin && admin->size() >= sizeof ServerConfig::admin_name) {
    return usage_error("the administrator name is longer than 255 bytes");
  }
  std::optional<std::string> password = arguments.option("password");
  if (arguments.flag("password-stdin")) {
    if (password) return usage_error("give --password or --password-stdin, not both");
    // An empty line on stdin is accepted as an empty password; only end of input fails.
    password = read_stdin_line();
    if (!password) return fail("no password on standard input");
  }
  if (password && password->size() >= sizeof ServerConfig::admin_password) {
    return usage_error("the password is longer than 255 bytes");
  }
  // Options are optional values, so a run of "config set" with none of them would otherwise load
  // and save an unchanged configuration.
  if (!address && !web_address && !port && !web_port && !admin && !password) {
    return usage_error("config set needs at least one option");
  }

  // The whole configuration is loaded first, and only the fields given are overwritten, so the
  // others keep their stored values when it is saved.
  ServerConfig config;
  if (int result = LoadServerConfig(&config); result != 0) {
    return fail("cannot read the server configuration: " + describe(result));
  }
  if (address) config.address = *address;
  if (web_address) config.control_address = *web_address;
  if (port) config.port = *port;
  if (web_port) config.control_port = *web_port;
  if (admin) set_text(config.admin_name, sizeof config.admin_name, *admin);
  if (password) set_text(config.admin_password, sizeof config.admin_password, *password);
  if (int result = SaveServerConfig(&config); result != 0) {
    return fail("cannot save the server configuration: " + describe(result));
  }
  std::cout << "configuration saved\n";
  return kExitOk;
}

}  // namespace

int command_init(const std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("init takes no arguments");
  ServerConfig config;
  // The first call creates the file with its schema and the preset configuration.
  if (int result = LoadServerConfig(&config); result != 0) {
    return fail("cannot create the store " + platform::store_path().string() + ": " + describe(result));
  }
  std::cout << "store ready: " << platform::store_path().string() << "\n";
  // An empty administrator name is reported on stderr as a hint, but init still exits with
  // kExitOk.
  if (config.admin_name[0] == 0) {
    std::cerr << "tarnwell-admin: no administrator yet; set one with "
                 "'tarnwell-admin config set --admin NAME --password-stdin'\n";
  }
  return kExitOk;
}

int command_config(const std::vector<std::string>& args) {
  Arguments arguments;
  // Both actions share one parse, so "show" must reject afterwards any option or flag the parser
  // accepted for "set".
  if (auto error = parse_arguments(args, {"address", "port", "web-address", "web-port", "admin", "password"},
                                   {"password-stdin"}, &arguments)) {
    return usage_error(*error);
  }
  // Exactly one word is allowed, so "config set extra" fails here before any option is looked at.
  if (arguments.words.size() != 1) return usage_error("config needs 'show' or 'set'");
  const std::string& action = arguments.words[0];
  if (action == "show") {
    if (!arguments.options.empty() || !arguments.flags.empty()) return usage_error("config show takes no options");
    ServerConfig config;
    if (int result = LoadServerConfig(&config); result != 0) {
      return fail("cannot read the server configuration: " + describe(result));
    }
    return show(config);
  }
  if (action == "set") return set(arguments);
  return usage_error("unknown config action \"" + action + "\"");
}

}  // namespace tarnwell::admin
