// CGI programs. This build starts none: a CGI request is answered as a program that cannot start.
#include "web/engine/static_files.h"

namespace tarnwell::http {

void start_cgi(HttpContext& context, Connection& c) {
  (void)context;
  send_error(c, 500, "Cannot exec CGI");
}

}  // namespace tarnwell::http
