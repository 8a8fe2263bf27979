// The context, its option table and setters, URI handler registration and the address rules.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/home.h"
#include "web/engine/context.h"

namespace tarnwell::http {

namespace {

// open_listeners closes every current listener before it opens the listed ports. Because
// set_option runs the setter before it stores the value, a port that fails to open ends the
// process while the old `ports` value is still recorded.
void set_ports(HttpContext& context, const char* value) { open_listeners(context, value); }

// The old file is closed first, so a failed open leaves the engine with no log of this kind. The
// "a" mode appends, and the glibc "e" flag opens the file close-on-exec.
void set_log(HttpContext& context, FilePtr& log, const char* value) {
  log.reset();
  if (!value) return;
  log.reset(std::fopen(value, "ae"));
  if (!log) fatal(context, "cannot open log file %s: %s", value, std::strerror(errno));
}

void set_access_log(HttpContext& context, const char* value) { set_log(context, context.access_log, value); }
void set_error_log(HttpContext& context, const char* value) { set_log(context, context.error_log, value); }
void set_ssl(HttpContext& context, const char* value) { set_ssl_certificate(context, value); }
void set_cfg_uri(HttpContext& context, const char* value) { register_config_page(context, value); }
void set_acl(HttpContext& context, const char* value) { parse_acl(context, value); }

}  // namespace

// Each row gives the slot in context.options, the exact name that set_option and get_option look
// up, a description, the default that create_context copies, and the setter that set_option runs.
// `root` has no default here because create_context fills it in from the platform.
const OptionSpec kOptionTable[] = {
    {kRoot, "root", "\tWeb root directory", nullptr, nullptr},
    {kIndexFiles, "index_files", "Index files", "index.html,index.htm,index.php,index.cgi,tarnwell.shtml", nullptr},
    {kPorts, "ports", "Listening ports", "80", set_ports},
    {kDirList, "dir_list", "Directory listing", "1", nullptr},
    {kCfgUri, "cfg_uri", "Config uri", nullptr, set_cfg_uri},
    {kProtect, "protect", "URI to htpasswd mapping", "/=oiaiaqhh6", nullptr},
    {kCgiExt, "cgi_ext", "CGI extensions", "cgi,pl,php", nullptr},
    {kCgiInterp, "cgi_interp", "CGI interpreter", nullptr, nullptr},
    {kCgiEnv, "cgi_env", "Additional CGI env vars", nullptr, nullptr},
    {kSsiExt, "ssi_ext", "SSI extensions", "shtml,shtm", nullptr},
    {kAuthRealm, "auth_realm", "Authentication domain name", "localhost", nullptr},
    {kAuthGpass, "auth_gpass", "Global passwords file", nullptr, nullptr},
    {kAuthPut, "auth_PUT", "PUT,DELETE auth file", nullptr, nullptr},
    {kAccessLog, "access_log", "Access log file", nullptr, set_access_log},
    {kErrorLog, "error_log", "Error log file", nullptr, set_error_log},
    {kMimeTypes, "mime_types", "Additional mime types list", nullptr, nullptr},
    {kSslCert, "ssl_cert", "SSL certificate file", nullptr, set_ssl},
    {kAliases, "aliases", "Path=URI mappings", nullptr, nullptr},
    {kAcl, "acl", "\tAllow/deny IP addresses/subnets", nullptr, set_acl},
};
const size_t kOptionTableSize = sizeof(kOptionTable) / sizeof(kOptionTable[0]);

namespace {

// This is a linear, case-sensitive comparison over the whole table, so "Ports" is unknown. Null
// tells set_option to end the process and tells get_option to return null.
const OptionSpec* find_option(std::string_view name) {
  for (const OptionSpec& spec : kOptionTable) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

}  // namespace

// A null pointer is ignored. Each connection, finished or not, gets end_request with the closing
// flag before the context, and with it every connection and listener, is destroyed.
void ContextDeleter::operator()(HttpContext* context) const {
  if (!context) return;
  // Handlers still running get their last call so they can free their state.
  for (auto& c : context->connections) end_request(*context, *c, true);
  std::default_delete<HttpContext>()(context);
}

// The caller never receives an empty pointer, because an allocation failure ends the process with
// exit code 1.
ContextPtr create_context() {
  ::signal(SIGPIPE, SIG_IGN);
  ContextPtr context;
  try {
    context.reset(std::make_unique<HttpContext>().release());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "cannot allocate HTTP engine context\n");
    std::exit(1);
  }
  // `now` starts at the creation time, so deadlines set before the first poll round have a base.
  context->start_time = ::time(nullptr);
  context->now = context->start_time;
  // Every default is copied without running setters: no port opens until `ports` is set.
  for (const OptionSpec& spec : kOptionTable) {
    if (spec.default_value) context->options[spec.index] = spec.default_value;
  }
  // This runs after the defaults loop, so the platform web root is the starting `root` even though
  // the table gives none.
  context->options[kRoot] = platform::web_root().string();
  return context;
}

// A setter that reads the option still sees the old value, because the new one is stored only
// after the setter returns. A null value runs the setter with null and then empties the slot.
void set_option(HttpContext& context, std::string_view name, const char* value) {
  const OptionSpec* spec = find_option(name);
  if (!spec) fatal(context, "no such option: [%.*s]", static_cast<int>(name.size()), name.data());
  if (spec->setter) spec->setter(context, value);
  if (value) {
    context.options[spec->index] = value;
  } else {
    context.options[spec->index].reset();
  }
}

// An unknown name and an unset option both give null, so a caller cannot tell the two apart.
const char* get_option(const HttpContext& context, std::string_view name) {
  const OptionSpec* spec = find_option(name);
  return spec ? context.option(spec->index) : nullptr;
}

// Entries are only appended and never merged, so a second registration of the same pattern never
// matches when the first one matches, because matching takes the first entry in order.
void add_uri_handler(HttpContext& context, std::string_view pattern, UriHandler handler, void* user_data) {
  context.handlers.push_back(UriHandlerEntry{std::string(pattern), handler, user_data});
}

// A name that is already present keeps its position and takes the new function and user_data; a
// new name is appended.
void add_ssi_function(HttpContext& context, std::string_view name, SsiFunction function, void* user_data) {
  for (SsiFunctionEntry& entry : context.ssi_functions) {
    if (entry.name == name) {
      entry.function = function;
      entry.user_data = user_data;
      return;
    }
  }
  context.ssi_functions.push_back(SsiFunctionEntry{std::string(name), function, user_data});
}

void set_ssi_exec(HttpContext& context, bool enabled) { context.ssi_exec = enabled; }

void set_credentials_provider(HttpContext& context, CredentialsProvider provider) {
  context.credentials = std::move(provider);
}

void parse_acl(HttpContext& context, const char* value) {
  context.acl.clear();
  for_each_item(value, [&](std::string_view item_view) {
    std::string item(item_view);
    char flag = 0;
    int a = 0, b = 0, c = 0, d = 0, consumed = 0, mask = 32;
    // %c takes the flag character and %n records how much text the address used, so the optional
    // "/mask" can be checked after it.
    if (std::sscanf(item.c_str(), "%c%d.%d.%d.%d%n", &flag, &a, &b, &c, &d, &consumed) != 5) {
      engine_log(context, nullptr, 1, "[%s]: subnet must be [+|-]x.x.x.x[/x]", item.c_str());
    }
    if (flag != '+' && flag != '-') engine_log(context, nullptr, 1, "flag must be + or -: [%s]", item.c_str());
    if (a < 0 || a > 255 || b < 0 || b > 255 || c < 0 || c > 255 || d < 0 || d > 255) {
      engine_log(context, nullptr, 1, "bad ip address: [%s]", item.c_str());
    }
    const char* rest = item.c_str() + consumed;
    int tail = 0;
    if (*rest != '\0' && (std::sscanf(rest, "/%d%n", &mask, &tail) != 1 || rest[tail] != '\0')) {
      // Trailing text would otherwise leave a rule wider than the one written.
      engine_log(context, nullptr, 1, "[%s]: subnet must be [+|-]x.x.x.x[/x]", item.c_str());
    }
    if (mask < 0 || mask > 32) engine_log(context, nullptr, 1, "bad subnet mask: %d [%s]", mask, item.c_str());
    // A mask of 0 is handled apart because shifting a 32-bit value by 32 is undefined. Example: /8
    // shifts by 24 and gives 0xFF000000.
    uint32_t bits = mask == 0 ? 0 : ~uint32_t{0} << (32 - mask);
    // The address is packed in host order, with the first octet highest, which matches the ntohl
    // of the peer address in add_socket.
    uint32_t address = (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) |
                       (static_cast<uint32_t>(c) << 8) | static_cast<uint32_t>(d);
    context.acl.push_back(AddressRule{address, bits, flag});
  });
}

bool acl_allows(const HttpContext& context, uint32_t address) {
  bool any_allow = false, allowed = false;
  for (const AddressRule& rule : context.acl) {
    bool match = (address & rule.mask) == (rule.address & rule.mask);
    if (rule.flag == '-' && match) return false;
    if (rule.flag == '+') {
      any_allow = true;
      allowed = allowed || match;
    }
  }
  return !any_allow || allowed;
}

}  // namespace tarnwell::http
