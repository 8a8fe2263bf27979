// Serving what lies below the web root: files, listings, uploads and deletions.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "web/engine/context.h"

namespace tarnwell::http {

// GET, POST and HEAD on c.path.
void serve_get(HttpContext& context, Connection& c);
// PUT and DELETE on c.path, once authorised.
void serve_put(HttpContext& context, Connection& c);
void serve_delete(HttpContext& context, Connection& c);

// The MIME type of a name: the `mime_types` option, then the built-in table, then "text/plain".
[[nodiscard]] std::string_view mime_type(const HttpContext& context, std::string_view name);

// True when name ends with "." and one of the extensions of a list option (without case).
[[nodiscard]] bool has_extension(std::string_view name, const char* extensions);

// Starts the directory listing of c.path for c.uri.
void start_listing(HttpContext& context, Connection& c);

// CGI and SSI sources; each replies itself (an error reply when it cannot start).
void start_cgi(HttpContext& context, Connection& c);
void start_ssi(HttpContext& context, Connection& c, int fd);

// Writes text with the five HTML special characters escaped.
void append_html_escaped(std::string& out, std::string_view text);
// Writes text percent-encoded except for unreserved characters and "/".
void append_url_encoded(std::string& out, std::string_view text);

}  // namespace tarnwell::http
