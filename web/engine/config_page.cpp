// The optional configuration page: every option with its value, and a form to change one.
#include <algorithm>
#include <string>

#include "web/engine/context.h"
#include "web/engine/static_files.h"

#ifndef TARNWELL_VERSION
#define TARNWELL_VERSION "0"
#endif

namespace tarnwell::http {

namespace {

// URI handler of the configuration page. On a complete POST it sets option o to v; it then always
// writes the whole page with every option's current value.
void config_page(CallbackArg* arg) {
  // A closed connection gets nothing written.
  if (arg->flags & CONNECTION_CLOSED) return;
  // A form bigger than the request buffer cannot be a form of this page: show the page unsaved.
  if ((arg->flags & MORE_INPUT) && !(arg->flags & INPUT_FULL)) return;
  // user_data is the context, as register_config_page registers it.
  auto& context = *static_cast<HttpContext*>(arg->user_data);
  const char* method = request_env(arg, "REQUEST_METHOD");
  char name[20] = "";
  char value[512] = "";
  bool saved = false;
  // Only a POST whose body has fully arrived is applied; a GET just shows the page.
  if (method && std::string_view(method) == "POST" && !(arg->flags & MORE_INPUT)) {
    int name_length = find_form_var("o", arg->input.data, arg->input.length, name, sizeof(name));
    int value_length = find_form_var("v", arg->input.data, arg->input.length, value, sizeof(value));
    // Only names of the table: an unknown one would end the process.
    if (name_length > 0 &&
        std::any_of(kOptionTable, kOptionTable + kOptionTableSize,
                    [&](const OptionSpec& s) { return std::string_view(s.name) == name; })) {
      // An empty or missing v passes null, and the page then shows no saved notice.
      set_option(context, name, value_length > 0 ? value : nullptr);
      saved = value_length > 0;
    }
  }
  // All input is marked consumed, whether it was a form or not.
  arg->input.consumed = arg->input.length;

  write_output(arg, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body><h1>Tarnweb engine v. %s</h1>",
               TARNWELL_VERSION);
  write_output(arg, "<table border=1<tr><th>Option</th><th>Description</th><th colspan=2>Value</th></tr>");
  if (saved) {
    std::string n, v;
    // The saved name and value are escaped before they go into the page.
    append_html_escaped(n, name);
    append_html_escaped(v, value);
    write_output(arg, "<p style='color: green'>Saved: %s=%s</p>", n.c_str(), v.c_str());
  }
  for (size_t i = 0; i < kOptionTableSize; ++i) {
    const OptionSpec& spec = kOptionTable[i];
    const char* current = context.option(spec.index);
    std::string escaped;
    // Current values are escaped because they land inside quoted attribute values; names and
    // descriptions come from the table as they are.
    append_html_escaped(escaped, current ? current : "");
    write_output(arg,
                 "<form method=post><tr><td>%s</td><td>%s</td><input type=hidden name=o value='%s'><td><input "
                 "type=text name=v value='%s'></td><td><input type=submit value=save></td></form></tr>",
                 spec.name, spec.description, spec.name, escaped.c_str());
  }
  write_output(arg, "</table></body></html>");
  // The whole response is written in this one call and ends here.
  arg->flags |= OUTPUT_DONE;
}

}  // namespace

// Removes any earlier registration of the page first, so it is never listed twice; a null uri only
// removes it.
void register_config_page(HttpContext& context, const char* uri) {
  auto& list = context.handlers;
  list.erase(std::remove_if(list.begin(), list.end(), [](const UriHandlerEntry& e) { return e.handler == config_page; }),
             list.end());
  if (uri) add_uri_handler(context, uri, config_page, &context);
}

}  // namespace tarnwell::http
