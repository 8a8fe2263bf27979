// The table of URI handlers and SSI functions tarnweb registers, in its order.
#include <type_traits>
#include <utility>

#include "web/admin/pages.h"
#include "web/admin/routes.h"

namespace tarnwell::admin {

namespace {

// The adapters' user data: one static object per entry.
Route route_page_browse{RouteKind::kGet, page_browse};
// The kind travels with each handler to serve_route. Form posts are kForm, GETs that delete or
// clear are kChangingGet, and read-only pages are kGet.
Route route_page_add_datastore{RouteKind::kForm, page_add_datastore};
Route route_page_edit_datastore{RouteKind::kForm, page_edit_datastore};
Route route_page_delete_datastore{RouteKind::kChangingGet, page_delete_datastore};
Route route_page_datastore_form{RouteKind::kGet, page_datastore_form};
Route route_page_clients_html{RouteKind::kGet, page_clients_html};
Route route_page_clients_data{RouteKind::kGet, page_clients_data};
Route route_page_remove_client{RouteKind::kChangingGet, page_remove_client};
Route route_page_add_user{RouteKind::kForm, page_add_user};
Route route_page_edit_user{RouteKind::kForm, page_edit_user};
Route route_page_delete_user{RouteKind::kChangingGet, page_delete_user};
Route route_page_user_form{RouteKind::kGet, page_user_form};
Route route_page_add_group{RouteKind::kForm, page_add_group};
Route route_page_edit_group{RouteKind::kForm, page_edit_group};
Route route_page_delete_group{RouteKind::kChangingGet, page_delete_group};
Route route_page_group_form{RouteKind::kGet, page_group_form};
Route route_page_add_ipfilter{RouteKind::kForm, page_add_ipfilter};
Route route_page_edit_ipfilter{RouteKind::kForm, page_edit_ipfilter};
Route route_page_delete_ipfilter{RouteKind::kChangingGet, page_delete_ipfilter};
Route route_page_ipfilter_form{RouteKind::kGet, page_ipfilter_form};
Route route_page_save_settings{RouteKind::kForm, page_save_settings};
Route route_page_delete_log{RouteKind::kChangingGet, page_delete_log};
Route route_page_clear_logs{RouteKind::kChangingGet, page_clear_logs};

// Each SsiText wraps a function that returns text, for serve_ssi_text to call through the
// registration's user data.
SsiText ssi_print_stuff_text{ssi_print_stuff};
SsiText ssi_list_share_text{ssi_list_share};
SsiText ssi_list_users_text{ssi_list_users};
SsiText ssi_list_user_options_text{ssi_list_user_options};
SsiText ssi_list_groups_text{ssi_list_groups};
SsiText ssi_list_group_options_text{ssi_list_group_options};
SsiText ssi_list_ipfilters_text{ssi_list_ipfilters};
SsiText ssi_list_ipfilter_options_text{ssi_list_ipfilter_options};
SsiText ssi_list_ip_address_text{ssi_list_ip_address};
SsiText ssi_list_ip_control_address_text{ssi_list_ip_control_address};
SsiText ssi_get_port_text{ssi_get_port};
SsiText ssi_get_control_port_text{ssi_get_control_port};
SsiText ssi_get_user_name_text{ssi_get_user_name};
SsiText ssi_list_logs_text{ssi_list_logs};

// The registration keeps the object's address as user data. That is why the Route and SsiText
// objects above have static storage: the engine may use the pointers for as long as it keeps the
// handlers.
Registration uri(const char* name, Route& route) { return {Registration::kUri, name, serve_route, &route}; }
Registration ssi(const char* name, SsiText& text) { return {Registration::kSsi, name, serve_ssi_text, &text}; }

}  // namespace

// Built once, on the first call, as a function-local static. Every caller gets the same vector,
// and register_pages registers entries in exactly this order.
const std::vector<Registration>& registration_table() {
  // "/AddNfs.htm", the demonstration upload that wrote request bodies into the current folder, is
  // left out. "/delclient.html" gives the Remove link of a client row somewhere to go.
  static const std::vector<Registration> table = {
      {Registration::kSsi, "true", ssi_true, nullptr},
      {Registration::kSsi, "false", ssi_false, nullptr},
      ssi("print_stuff", ssi_print_stuff_text),
      uri("/browse.html", route_page_browse),
      ssi("list_share", ssi_list_share_text),
      uri("/addnfs.htm", route_page_add_datastore),
      uri("/editnfs.htm", route_page_edit_datastore),
      uri("/delnfs.html", route_page_delete_datastore),
      uri("/editnfs.html", route_page_datastore_form),
      uri("/showclient.html", route_page_clients_html),
      uri("/showclient.ajax", route_page_clients_data),
      uri("/delclient.html", route_page_remove_client),
      ssi("list_users", ssi_list_users_text),
      ssi("list_user_options", ssi_list_user_options_text),
      uri("/adduser.htm", route_page_add_user),
      uri("/edituser.htm", route_page_edit_user),
      uri("/deluser.html", route_page_delete_user),
      uri("/edituser.html", route_page_user_form),
      ssi("list_groups", ssi_list_groups_text),
      ssi("list_group_options", ssi_list_group_options_text),
      uri("/addgroup.htm", route_page_add_group),
      uri("/editgroup.htm", route_page_edit_group),
      uri("/delgroup.html", route_page_delete_group),
      uri("/editgroup.html", route_page_group_form),
      ssi("list_ipfilters", ssi_list_ipfilters_text),
      ssi("list_ipfilter_optoins", ssi_list_ipfilter_options_text),
      uri("/addipfilter.htm", route_page_add_ipfilter),
      uri("/editipfilter.htm", route_page_edit_ipfilter),
      uri("/delipfilter.html", route_page_delete_ipfilter),
      uri("/editipfilter.html", route_page_ipfilter_form),
      ssi("list_ip_address", ssi_list_ip_address_text),
      ssi("list_ip_control_address", ssi_list_ip_control_address_text),
      ssi("get_port", ssi_get_port_text),
      ssi("get_control_port", ssi_get_control_port_text),
      ssi("get_user_name", ssi_get_user_name_text),
      uri("/server_config.htm", route_page_save_settings),
      ssi("list_logs", ssi_list_logs_text),
      uri("/dellog.html", route_page_delete_log),
      uri("/clearlog.html", route_page_clear_logs),
  };
  // Returns a reference to the one static vector, which lives until program exit.
  return table;
}

namespace {

// Registers SSI functions through the engine's add_ssi_function(context, name, function,
// user_data) when the engine has one; found by argument-dependent lookup at instantiation, so
// this compiles, and reports false, with an engine that does not offer SSI functions yet.
template <typename Context, typename = void>
struct SsiRegistrar {
  // Primary template, chosen when the add_ssi_function call in the specialization below is
  // ill-formed for Context. It registers nothing and returns false.
  static bool add(Context&, const Registration&) { return false; }
};

// std::void_t makes this specialization viable only when add_ssi_function(Context&, const char*,
// http::UriHandler, void*) is a valid call.
template <typename Context>
struct SsiRegistrar<Context, std::void_t<decltype(add_ssi_function(std::declval<Context&>(), "",
                                                                   http::UriHandler{}, static_cast<void*>(nullptr)))>> {
  static bool add(Context& context, const Registration& entry) {
    // For SSI entries the handler is serve_ssi_text or one of the raw callbacks, and the user data
    // is the SsiText address or null.
    add_ssi_function(context, entry.name, entry.handler, entry.user_data);
    return true;
  }
};

}  // namespace

bool register_pages(http::HttpContext& context) {
  // Starts true, and &= turns it false once any SSI entry cannot be added. URI registrations do
  // not affect the result.
  bool ssi_registered = true;
  for (const Registration& entry : registration_table()) {
    if (entry.kind == Registration::kUri) {
      // The return of add_uri_handler, if any, is not checked.
      http::add_uri_handler(context, entry.name, entry.handler, entry.user_data);
    } else {
      ssi_registered &= SsiRegistrar<http::HttpContext>::add(context, entry);
    }
  }
  return ssi_registered;
}

}  // namespace tarnwell::admin
