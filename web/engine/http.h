// The embedded HTTP engine's public interface: context, options, URI handlers and their helpers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::http {

struct HttpContext;
struct Connection;

// Bits of CallbackArg::flags.
enum CallbackFlag : unsigned {
  OUTPUT_DONE = 1,        // set by the handler: its response is complete
  CONNECTION_CLOSED = 2,  // set by the engine: last call, the connection ended first
  MORE_INPUT = 4,         // the body announced by Content-Length has not fully arrived
  INPUT_FULL = 8,         // the unconsumed input fills the whole request buffer
  SSI_TRUE = 16,          // set by an SSI condition function
};

// What a URI handler or SSI function receives on each call.
struct CallbackArg {
  Connection* connection = nullptr;  // the engine's; handlers pass it on, never touch it
  void* state = nullptr;             // the handler's own, null at the first call of a request
  void* user_data = nullptr;         // as given at registration
  struct {
    const char* data = nullptr;  // request body bytes not yet consumed
    size_t length = 0;
    size_t consumed = 0;  // set by the handler: bytes of data it used
  } input;
  struct {
    char* buffer = nullptr;  // free part of the response buffer
    size_t size = 0;
    size_t used = 0;  // bytes the handler wrote
  } output;
  unsigned flags = 0;
};

// A URI handler writes the whole HTTP response (status line, headers, empty line, body) itself.
// It runs on the engine thread and must not block.
using UriHandler = void (*)(CallbackArg* arg);

struct ContextDeleter {
  void operator()(HttpContext* context) const;
};
using ContextPtr = std::unique_ptr<HttpContext, ContextDeleter>;

// A context with every option at its default. Ignores SIGPIPE for the process.
[[nodiscard]] ContextPtr create_context();

// Sets an option by its exact name; a null value clears it. The option's setter runs first.
// An unknown name, or a setter's configuration error, ends the process with exit code 1.
// `ports` reopens every listener ("8080,8443s": a trailing "s" makes a TLS port, which needs
// `ssl_cert` set before). `acl` rules ("+10.0.0.0/8,-10.1.2.3") are enforced when a connection
// is accepted: an address that a '-' rule matches, or that no '+' rule matches while any '+'
// rule exists, is closed at once without a reply.
void set_option(HttpContext& context, std::string_view name, const char* value);

// The option's current value, or null when unset or unknown.
[[nodiscard]] const char* get_option(const HttpContext& context, std::string_view name);

// Appends a URI handler. The pattern matches the decoded URI without its query string;
// "*" matches any run of characters, including none. The first match in registration order wins.
void add_uri_handler(HttpContext& context, std::string_view pattern, UriHandler handler,
                     void* user_data);

// One round of the engine: waits up to `milliseconds` for socket activity (less when a source
// is ready), accepts connections and moves bytes between every connection and its source.
void poll_once(HttpContext& context, int milliseconds);

// Formats into the free part of arg->output and adds the bytes to output.used. Text that does
// not fit is cut at the free space. Returns the bytes added, 0 when the output is already full.
size_t write_output(CallbackArg* arg, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Finds name=value in URL-encoded form data (name at the start or after "&", compared without
// case) and URL-decodes the value into buffer (at most size - 1 characters, NUL-terminated).
// A "+" stays a "+". Returns the decoded length, or -1 when the name is absent.
[[nodiscard]] int find_form_var(const char* name, const char* data, size_t length, char* buffer,
                                size_t size);

// The size of join_form_var's buffer.
inline constexpr size_t kJoinBufferSize = 65536;

// Decodes every occurrence of name, in order, joined by ",", into a buffer of kJoinBufferSize
// bytes; stops when it is full or a value decodes to nothing. Returns the total length.
size_t join_form_var(const char* name, const char* data, size_t length, char* buffer);

// Points just after "Content-Length: " in the request headers, or null when absent.
[[nodiscard]] const char* find_content_length(const CallbackArg* arg);

// REQUEST_METHOD, REQUEST_URI (decoded), QUERY_STRING (raw, or null), REMOTE_USER (or null),
// REMOTE_ADDR (dotted); null for any other name. Valid until the request ends.
[[nodiscard]] const char* request_env(const CallbackArg* arg, std::string_view name);

// Header values the engine parsed beyond those above (Origin and Host, for handlers that refuse
// requests from other sites); null when absent. Valid until the request ends.
[[nodiscard]] const char* request_header(const CallbackArg* arg, std::string_view name);

// An SSI function has the shape of a URI handler. It gets the text after its name in
// input.data/input.length (possibly empty) and the free part of the page's response buffer as
// output. A function that writes sets OUTPUT_DONE when it has finished; until then it is called
// again (with its `state`) and the page waits for it. A function used by #if or #elif sets
// SSI_TRUE for true and writes nothing.
using SsiFunction = UriHandler;

// Registers an SSI function for `<!--#call name args -->`, `<!--#if name args -->` and
// `<!--#elif name args -->`; names compare exactly. A later registration of a name wins.
void add_ssi_function(HttpContext& context, std::string_view name, SsiFunction function, void* user_data);

// The SSI `<!--#exec "command" -->` directive runs a shell command: on by default; a service
// whose pages do not use it turns it off (the directive is then logged and skipped).
void set_ssi_exec(HttpContext& context, bool enabled);

// The one account of the digest login. The realm is always "localhost".
struct DigestAccount {
  std::string user;  // compared exactly; empty means nobody can log in
  std::string ha1;   // 32 hexadecimal digits of MD5(user ":" "localhost" ":" password)
};

// MD5 hex of user ":" "localhost" ":" password, for filling DigestAccount::ha1.
[[nodiscard]] std::string digest_ha1(std::string_view user, std::string_view password);

// Supplies the account for every request's digest check; it runs on the engine thread, once per
// request, and must not block. nullopt, or an empty user, refuses every request (401). A context
// without a provider refuses every request too. The challenge names the `auth_realm` option,
// which must begin with "localhost"; nonces are the engine's own, fresh for 10 minutes, and each
// may be used with a growing nc only.
using CredentialsProvider = std::function<std::optional<DigestAccount>()>;
void set_credentials_provider(HttpContext& context, CredentialsProvider provider);

}  // namespace tarnwell::http
