// How the pages meet the engine: the request a page sees, the table of URI handlers and SSI
// functions in registration order, and the adapters that collect form bodies, refuse requests
// from other sites and stream long responses across calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/admin/page_text.h"
#include "web/engine/http.h"

namespace tarnwell::admin {

// What a page handler reads: GET arguments from the query string only (never from the request
// text, where a Referer could carry them), POST values from the complete body.
struct PageRequest {
  FormData query;
  FormData form;
};

// A page: the whole response, status line and headers included.
using PageFn = std::string (*)(const PageRequest& request);
// An SSI function that inserts text: param is the argument text after the function's name.
using SsiTextFn = std::string (*)(std::string_view param);

enum class RouteKind {
  kGet,          // answers at once, changes nothing
  kChangingGet,  // a GET that deletes: same-site check first
  kForm,         // POST form: Content-Length, whole body, same-site check
};

struct Route {
  RouteKind kind;
  PageFn page;
};

struct SsiText {
  SsiTextFn function;
};

// One entry of the registration table.
struct Registration {
  enum Kind { kUri, kSsi } kind;
  const char* name;
  http::UriHandler handler;
  void* user_data;
};

// The table, in the order it is registered.
const std::vector<Registration>& registration_table();

// Registers the table with the engine. SSI functions are registered when the engine offers SSI
// functions; returns false when it does not (the URI handlers are registered either way).
bool register_pages(http::HttpContext& context);

// The adapters (user_data: a Route, an SsiText).
void serve_route(http::CallbackArg* arg);
void serve_ssi_text(http::CallbackArg* arg);

// The answers of the adapters themselves.
inline constexpr std::string_view kLengthRequired = "HTTP/1.0 411 Length Required\n\n";
inline constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\n\r\nThe form is too large.\r\n";
inline constexpr std::string_view kCrossSite =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n"
    "Changes are accepted only from the pages of this server.\r\n";

}  // namespace tarnwell::admin
