// Deciding a request: URI clean-up, path mapping, authorisation, handler match, then files.
#include <cstring>

#include "web/engine/auth.h"
#include "web/engine/context.h"
#include "web/engine/static_files.h"

namespace tarnwell::http {

void decide_request(HttpContext& context, Connection& c) {
  size_t question = c.uri.find('?');
  if (question != std::string::npos) {
    c.query.assign(c.uri, question + 1);
    c.has_query = true;
    c.uri.resize(question);
  }
  c.uri.resize(url_decode_in_place(c.uri.data(), c.uri.size()));
  // A decoded CR or LF would split the header lines that echo the URI; a NUL would cut the
  // path short of what was checked.
  if (c.uri.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return send_error(c, 400, "Bad URI");
  // Only an absolute path can be joined to the root without landing beside it.
  if (c.uri.empty() || c.uri[0] != '/') return send_error(c, 400, "Bad URI");
  c.uri.resize(remove_dots(c.uri.data(), c.uri.size()));

  std::string_view root = context.option(kRoot) ? context.option(kRoot) : "";
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (c.uri.size() + root.size() > kMaxUriAndRoot) return send_error(c, 400, "URI is too long");

  bool aliased = false;
  for_each_item(context.option(kAliases), [&](std::string_view item) {
    size_t eq = item.find('=');
    if (aliased || eq == std::string_view::npos) return;
    std::string_view left = item.substr(0, eq);
    std::string_view right = item.substr(eq + 1);
    if (left.empty() || c.uri.compare(0, left.size(), left) != 0) return;
    c.path.assign(right);
    c.path_base = right.size();
    c.path.append(c.uri, left.size());
    aliased = true;
  });
  if (!aliased) {
    c.path.assign(root);
    c.path_base = root.size();
    c.path.append(c.uri);
  }

  switch (authorize(context, c)) {
    case AuthResult::kPass:
      break;
    case AuthResult::kFail:
      return send_unauthorized(context, c, false);
    case AuthResult::kStale:
      return send_unauthorized(context, c, true);
  }

  for (const UriHandlerEntry& entry : context.handlers) {
    if (match_pattern(entry.pattern, c.uri)) return start_handler(c, entry);
  }
  if (c.path.find("password") != std::string::npos) return send_error(c, 403, "Forbidden");
  // A cut path could open another file than the one checked: refuse instead.
  if (c.path.size() > kMaxPath) return send_error(c, 400, "URI is too long");

  if (c.method == kPut || c.method == kDelete) {
    switch (authorize_put(context, c)) {
      case AuthResult::kPass:
        break;
      case AuthResult::kFail:
        return send_unauthorized(context, c, false);
      case AuthResult::kStale:
        return send_unauthorized(context, c, true);
    }
    return c.method == kPut ? serve_put(context, c) : serve_delete(context, c);
  }
  serve_get(context, c);
}

}  // namespace tarnwell::http
