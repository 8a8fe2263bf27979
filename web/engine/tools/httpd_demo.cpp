// tarnwell-httpd: runs the HTTP engine on its own, with options from the command line, for
// tests and benchmarks.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "web/engine/context.h"
#include "web/engine/http.h"

namespace {

// Set by on_signal and read by the loop in main. volatile sig_atomic_t makes the handler's write
// safe to read there.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Only its address is used, as a non-null marker in arg->state. Its value is never read.
char g_started;  // the state of a handler that has written its header

// Answers and is done in one call: the engine closes the connection afterwards.
void hello(tarnwell::http::CallbackArg* arg) {
  if (arg->flags & tarnwell::http::CONNECTION_CLOSED) return;
  tarnwell::http::write_output(arg, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello\n");
  // One write and OUTPUT_DONE end the reply in a single call.
  arg->flags |= tarnwell::http::OUTPUT_DONE;
}

// Streams the request body back as it arrives.
void echo(tarnwell::http::CallbackArg* arg) {
  using namespace tarnwell::http;
  if (arg->flags & CONNECTION_CLOSED) return;
  // state is null only on the first call, so the header is written once.
  if (!arg->state) {
    write_output(arg, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n");
    arg->state = &g_started;
  }
  // Copies no more than the free output space. consumed tells the engine how much of the input was
  // taken.
  size_t n = std::min(arg->output.size - arg->output.used, arg->input.length);
  std::memcpy(arg->output.buffer + arg->output.used, arg->input.data, n);
  arg->output.used += n;
  arg->input.consumed = n;
  // Done only when no more input is coming and all of this call's input fit. With 100 bytes free
  // and 300 bytes of input, n = 100 and the reply stays open.
  if (!(arg->flags & MORE_INPUT) && n == arg->input.length) arg->flags |= OUTPUT_DONE;
}

// Shows what the form helpers and request facts give, once the body is complete.
void form(tarnwell::http::CallbackArg* arg) {
  using namespace tarnwell::http;
  // Returns until the whole body has arrived, so b is looked up in the complete body.
  if (arg->flags & (CONNECTION_CLOSED | MORE_INPUT)) return;
  auto show = [](const char* s) { return s ? s : "(null)"; };
  const char* query = request_env(arg, "QUERY_STRING");
  char a[64] = "";
  // -1 means there was no query string. Otherwise it is find_form_var's result.
  int a_length = query ? find_form_var("a", query, std::strlen(query), a, sizeof(a)) : -1;
  char b[64] = "";
  int b_length = find_form_var("b", arg->input.data, arg->input.length, b, sizeof(b));
  // The buffer is static, so every request to this handler shares it.
  static char joined[kJoinBufferSize];
  size_t joined_length = query ? join_form_var("c", query, std::strlen(query), joined) : 0;
  const char* length = find_content_length(arg);
  std::string length_text = length ? std::string(length) : "(null)";
  write_output(arg,
               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
               "method=%s\nuri=%s\nquery=%s\nuser=%s\naddr=%s\na=%d:%s\nb=%d:%s\nc=%zu:%s\n"
               "length=%s\norigin=%s\nhost=%s\n",
               show(request_env(arg, "REQUEST_METHOD")), show(request_env(arg, "REQUEST_URI")), show(query),
               show(request_env(arg, "REMOTE_USER")), show(request_env(arg, "REMOTE_ADDR")), a_length, a, b_length, b,
               joined_length, joined, length_text.c_str(), show(request_header(arg, "Origin")),
               show(request_header(arg, "Host")));
  // The whole body is marked consumed before the reply ends.
  arg->input.consumed = arg->input.length;
  arg->flags |= OUTPUT_DONE;
}

// SSI functions for tests of the page engine.
void ssi_hello(tarnwell::http::CallbackArg* arg) {
  using namespace tarnwell::http;
  if (arg->flags & CONNECTION_CLOSED) return;
  // Echoes the function's input bytes inside brackets.
  write_output(arg, "Hello[%.*s]", static_cast<int>(arg->input.length), arg->input.data);
  arg->flags |= OUTPUT_DONE;
}

// SSI_TRUE makes the function a true condition. ssi_no leaves the flag clear and so counts as
// false.
void ssi_yes(tarnwell::http::CallbackArg* arg) { arg->flags |= tarnwell::http::SSI_TRUE; }
void ssi_no(tarnwell::http::CallbackArg*) {}

// Finishes in three calls, as a function streaming a long list would.
void ssi_count3(tarnwell::http::CallbackArg* arg) {
  using namespace tarnwell::http;
  static char steps[3];
  if (arg->flags & CONNECTION_CLOSED) return;
  // state points into steps. Its distance from steps is the number of calls made so far, so the
  // three calls write "<1>", "<2>" and "<3>".
  char* step = arg->state ? static_cast<char*>(arg->state) : steps;
  write_output(arg, "<%d>", static_cast<int>(step - steps) + 1);
  if (step == steps + 2) {
    arg->flags |= OUTPUT_DONE;
  } else {
    arg->state = step + 1;
  }
}

void ssi_user(tarnwell::http::CallbackArg* arg) {
  using namespace tarnwell::http;
  if (arg->flags & CONNECTION_CLOSED) return;
  const char* user = request_env(arg, "REMOTE_USER");
  write_output(arg, "user=%s", user ? user : "(null)");
  arg->flags |= OUTPUT_DONE;
}

// Returns exit status 2 for bad arguments. "--help" prints the same text but exits with 0.
int usage() {
  std::fprintf(stderr,
               "usage: tarnwell-httpd [-o name=value]... [--demo-handlers] [--ssi-demo] [--no-ssi-exec]\n"
               "                      [--admin NAME:PASSWORD]\n"
               "Runs the HTTP engine with the options given, in order, until SIGTERM or SIGINT.\n"
               "--demo-handlers adds /demo/hello, /demo/echo and /demo/form*.\n"
               "--ssi-demo adds the SSI functions hello, yes, no, count3 and user.\n"
               "--no-ssi-exec turns the SSI exec directive off.\n"
               "--admin makes every request pass a digest login as NAME (an empty NAME: nobody can\n"
               "log in); without it requests need no login.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto context = tarnwell::http::create_context();
  bool demo = false;
  bool ssi_demo = false;
  bool with_admin = false;
  std::string admin_user, admin_password;
  // Options are applied in command-line order, so a later -o for the same name is set after an
  // earlier one.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") return usage(), 0;
    if (arg == "--demo-handlers") {
      demo = true;
    } else if (arg == "--ssi-demo") {
      ssi_demo = true;
    } else if (arg == "--no-ssi-exec") {
      tarnwell::http::set_ssi_exec(*context, false);
    } else if (arg == "--admin" && i + 1 < argc) {
      std::string account = argv[++i];
      // Splits at the first colon, so a password may itself contain colons.
      size_t colon = account.find(':');
      if (colon == std::string::npos) return usage();
      with_admin = true;
      admin_user = account.substr(0, colon);
      admin_password = account.substr(colon + 1);
    } else if (arg == "-o" && i + 1 < argc) {
      std::string item = argv[++i];
      size_t eq = item.find('=');
      if (eq == std::string::npos) return usage();
      std::string value = item.substr(eq + 1);
      // "-o name=" passes a null value rather than an empty string.
      tarnwell::http::set_option(*context, item.substr(0, eq), value.empty() ? nullptr : value.c_str());
    } else {
      return usage();
    }
  }
  // Handlers and SSI functions are registered only after every argument has been parsed.
  if (demo) {
    tarnwell::http::add_uri_handler(*context, "/demo/hello", hello, nullptr);
    tarnwell::http::add_uri_handler(*context, "/demo/echo", echo, nullptr);
    tarnwell::http::add_uri_handler(*context, "/demo/form*", form, nullptr);
  }
  if (ssi_demo) {
    tarnwell::http::add_ssi_function(*context, "hello", ssi_hello, nullptr);
    tarnwell::http::add_ssi_function(*context, "yes", ssi_yes, nullptr);
    tarnwell::http::add_ssi_function(*context, "no", ssi_no, nullptr);
    tarnwell::http::add_ssi_function(*context, "count3", ssi_count3, nullptr);
    tarnwell::http::add_ssi_function(*context, "user", ssi_user, nullptr);
  }
  if (with_admin) {
    // HA1 is computed once. The lambda holds a copy of the account and returns it for every
    // request.
    tarnwell::http::DigestAccount account{admin_user, tarnwell::http::digest_ha1(admin_user, admin_password)};
    tarnwell::http::set_credentials_provider(*context, [account] { return std::optional(account); });
  } else {
    context->authentication_off = true;  // a test harness for everything but the login
  }
  // The zero-initialised sigaction has no flags and an empty mask.
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  while (!g_stop) tarnwell::http::poll_once(*context, 1000);
  return 0;
}
