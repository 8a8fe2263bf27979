// The page handlers and SSI functions of the administration service.
#pragma once

#include <string>
#include <string_view>

#include "web/admin/routes.h"
#include "web/engine/http.h"

namespace tarnwell::admin {

// Datastores (section "Tarnwell", return page "tarnwell.shtml").
std::string ssi_list_share(std::string_view param);
std::string page_add_datastore(const PageRequest& request);     // POST /addnfs.htm
std::string page_edit_datastore(const PageRequest& request);    // POST /editnfs.htm
std::string page_delete_datastore(const PageRequest& request);  // GET /delnfs.html?id=
std::string page_datastore_form(const PageRequest& request);    // GET /editnfs.html?id=

// Clients of a datastore.
std::string page_clients_html(const PageRequest& request);  // GET /showclient.html?id=
std::string page_clients_data(const PageRequest& request);  // GET /showclient.ajax?id=
std::string page_remove_client(const PageRequest& request); // GET /delclient.html?client=
// The HTML rows of a datastore's clients, as /showclient.html writes them.
std::string client_rows_html(int64_t datastore);

// Users (section "Users", return page "users.shtml").
std::string ssi_list_users(std::string_view param);
std::string ssi_list_user_options(std::string_view param);
std::string page_add_user(const PageRequest& request);
std::string page_edit_user(const PageRequest& request);
std::string page_delete_user(const PageRequest& request);
std::string page_user_form(const PageRequest& request);

// Groups (section "Groups", return page "groups.shtml").
std::string ssi_list_groups(std::string_view param);
std::string ssi_list_group_options(std::string_view param);
std::string page_add_group(const PageRequest& request);
std::string page_edit_group(const PageRequest& request);
std::string page_delete_group(const PageRequest& request);
std::string page_group_form(const PageRequest& request);

// Server-wide IP filters (section "IPFilters", return page "ipfilters.shtml").
std::string ssi_list_ipfilters(std::string_view param);
std::string ssi_list_ipfilter_options(std::string_view param);
std::string page_add_ipfilter(const PageRequest& request);
std::string page_edit_ipfilter(const PageRequest& request);
std::string page_delete_ipfilter(const PageRequest& request);
std::string page_ipfilter_form(const PageRequest& request);

// Settings (section "Settings", return page "settings.shtml").
std::string ssi_list_ip_address(std::string_view param);
std::string ssi_list_ip_control_address(std::string_view param);
std::string ssi_get_port(std::string_view param);
std::string ssi_get_control_port(std::string_view param);
std::string ssi_get_user_name(std::string_view param);
std::string page_save_settings(const PageRequest& request);  // POST /server_config.htm

// Logs (section "Logs", return page "logs.shtml").
std::string ssi_list_logs(std::string_view param);
std::string page_delete_log(const PageRequest& request);  // GET /dellog.html?f=
std::string page_clear_logs(const PageRequest& request);  // GET /clearlog.html

// The folder browser (GET /browse.html?path=).
std::string page_browse(const PageRequest& request);

// The small SSI functions of the settings page and the demonstration entries.
void ssi_true(http::CallbackArg* arg);
void ssi_false(http::CallbackArg* arg);
std::string ssi_print_stuff(std::string_view param);

// The address options of a host: "Any Address" first, then each local IPv4 address (at most 16,
// none zero), the configured one selected. Split out so that the choice can be tested.
std::string address_options(uint32_t configured, const std::vector<uint32_t>& local_addresses);

}  // namespace tarnwell::admin
