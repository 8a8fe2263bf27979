// The settings page: the SSI functions that show the configuration and the form that saves it.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "web/admin/admin_config.h"
#include "web/admin/pages.h"
#include "web/admin/values.h"

namespace tarnwell::admin {

namespace {

constexpr size_t kMaxAddressOptions = 16;

std::string settings_message(std::string_view text) { return message_page("Settings", "settings.shtml", text); }

// The host's IPv4 addresses in interface order (the resolver would give 127.0.1.1 for the host
// name on Debian rather than the addresses clients reach).
std::vector<uint32_t> local_addresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

// "Any Address" as the select sends it: the "+" of the form encoding is a blank once decoded,
// but a raw "+" is accepted as well.
bool is_any_address(const std::string& text) {
  return strcasecmp(text.c_str(), "Any Address") == 0 || strcasecmp(text.c_str(), "Any+Address") == 0;
}

std::optional<uint32_t> form_address(const std::string& text) {
  if (is_any_address(text)) return 0u;
  return parse_ipv4(text);
}

void set_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

}  // namespace

std::string address_options(uint32_t configured, const std::vector<uint32_t>& addresses) {
  std::string out = configured != 0 ? "<option>Any Address</option>\r\n" : "<option selected>Any Address</option>\r\n";
  size_t listed = 0;
  for (uint32_t address : addresses) {
    if (listed == kMaxAddressOptions) break;
    ++listed;
    if (address == 0) continue;
    out += (address == configured ? "<option selected>" : "<option>") + format_ipv4(address) + "</option>\r\n";
  }
  return out;
}

std::string ssi_list_ip_address(std::string_view) {
  return address_options(process_config().address, local_addresses());
}

std::string ssi_list_ip_control_address(std::string_view) {
  return address_options(process_config().control_address, local_addresses());
}

std::string ssi_get_port(std::string_view) { return std::to_string(process_config().port); }
std::string ssi_get_control_port(std::string_view) { return std::to_string(process_config().control_port); }
std::string ssi_get_user_name(std::string_view) {
  const ServerConfig& config = process_config();
  return html_escape(config_text(config.admin_name, sizeof config.admin_name));
}

std::string page_save_settings(const PageRequest& request) {
  const FormData& form = request.form;
  // Start from the stored configuration, so that a change made meanwhile by the admin tool is
  // not overwritten with the copy loaded at start-up.
  ServerConfig config = process_config();
  ServerConfig stored{};
  if (LoadServerConfig(&stored) == 0) config = stored;

  std::string type = form.text("ConfigType");
  if (type == "1") {
    auto address = form_address(form.text("IPAddress"));
    auto control_address = form_address(form.text("ControlIPAddress"));
    auto port = parse_port(form.text("Port"));
    auto control_port = parse_port(form.text("ControlPort"));
    if (!address || !control_address) return settings_message("The address is not a valid IPv4 address.");
    if (!port || !control_port) return settings_message("The port must be a number from 1 to 65535.");
    config.address = *address;
    config.control_address = *control_address;
    config.port = *port;
    config.control_port = *control_port;
  } else if (type == "2") {
    std::string name = form.text("UserName");
    std::string password = form.text("Oiaiaqhh6");
    if (name.size() >= sizeof config.admin_name || password.size() >= sizeof config.admin_password) {
      return settings_message("Modify settings failed.");
    }
    if (password != form.text("Password2")) return settings_message("The two passwords differ; nothing was saved.");
    if (!name.empty()) set_text(config.admin_name, sizeof config.admin_name, name);
    if (!password.empty()) set_text(config.admin_password, sizeof config.admin_password, password);
  }
  if (SaveServerConfig(&config) != 0) return settings_message("Modify settings failed.");
  process_config() = config;
  return settings_message("Settings was saved successfully.");
}

// The demonstration entries.

void ssi_true(http::CallbackArg* arg) { arg->flags |= http::SSI_TRUE; }
void ssi_false(http::CallbackArg*) {}

std::string ssi_print_stuff(std::string_view param) {
  time_t now = std::time(nullptr);
  char text[32] = {};
  tm local{};
  localtime_r(&now, &local);
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &local);
  std::string out = std::string("SSI user callback output: Current time: ") + text;
  if (!param.empty()) out += "SSI param passed: [" + html_escape(param) + "]";
  return out;
}

}  // namespace tarnwell::admin
