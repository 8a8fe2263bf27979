// The server-wide IP filter pages: list, options, add, change, delete and the edit form.
#include <cstring>

#include "control/control_client.h"
#include "web/admin/pages.h"
#include "web/admin/values.h"

namespace tarnwell::admin {

namespace {

using namespace tarnwell::control;

// Upper bound on the rule walk below, so a handle chain that never yields 0 still ends after
// 100000 steps.
constexpr int kMaxListed = 100000;
// Passed as the first argument of every Ctl*Filter call in this file.
constexpr int64_t kServerWide = 0;

// Every outcome page of this file uses section "IPFilters" and returns to "ipfilters.shtml".
std::string filter_message(std::string_view text) { return message_page("IPFilters", "ipfilters.shtml", text); }

template <typename Visit>
void for_each_rule(Visit visit) {
  // The rules form a chain: handle 0 asks CtlNextFilter for the first rule, and each later call
  // asks for the one after the current handle. A nonzero status or a next handle of 0 ends the
  // walk.
  int64_t handle = 0;
  for (int i = 0; i < kMaxListed; ++i) {
    int64_t next = 0;
    if (CtlNextFilter(kServerWide, handle, &next) != 0 || next == 0) break;
    AddressRecord rule{};
    // A failed read also stops the walk, so rules after an unreadable one are not visited.
    if (CtlGetFilter(kServerWide, next, reinterpret_cast<uint8_t*>(&rule), kAddressRecordSize) != 0) break;
    visit(next, rule);
    handle = next;
  }
}

// Name and address of the form into a rule; false when the address is not one or the name does
// not fit its field. Without a name the file server looks the address's host name up.
bool apply_form(const FormData& form, AddressRecord* rule) {
  auto address = parse_ipv4(form.text("IPAddress"));
  std::string name = form.text("Name");
  // Short-circuit order: when the address does not parse, set_host_name is never called, and the
  // address is stored only after both checks pass.
  if (!address || !set_host_name(*rule, name)) return false;
  rule->address = *address;
  rule->name_state = name.empty() ? 0 : 1;
  return true;
}

}  // namespace

std::string ssi_list_ipfilters(std::string_view) {
  std::string out;
  // The handle becomes the row id. The Edit link passes it as "filterid" and the Remove link as
  // "id", the query names page_ipfilter_form and page_delete_ipfilter read. It is all digits and
  // needs no escaping.
  for_each_rule([&](int64_t handle, const AddressRecord& rule) {
    std::string id = std::to_string(handle);
    out += "<tr><td>" + html_escape(host_name(rule)) + "</td><td>" + format_ipv4(rule.address) +
           "</td><td><a href=\"editipfilter.html?filterid=" + id +
           "\">Edit</a></td><td><a href=\"javascript:void(0)\" onclick=\"javascript:return checkconfirm('delipfilter.html?id=" +
           id + "');\">Remove</a></td></tr>";
  });
  return out;
}

std::string ssi_list_ipfilter_options(std::string_view) {
  std::string out;
  // The handle is not used here; each option holds only the rule's filter_entry_text, escaped.
  for_each_rule([&](int64_t, const AddressRecord& rule) {
    out += "<option>" + html_escape(filter_entry_text(rule)) + "</option>";
  });
  return out;
}

std::string page_add_ipfilter(const PageRequest& request) {
  AddressRecord rule;
  // Zeroed so that every field the form does not set goes to CtlAddFilter as 0.
  std::memset(&rule, 0, sizeof rule);
  bool ok = apply_form(request.form, &rule) &&
            CtlAddFilter(kServerWide, reinterpret_cast<const uint8_t*>(&rule), kAddressRecordSize) == 0;
  return filter_message(ok ? "The IP filter was added successfully." : "The IP filter was added failed.");
}

std::string page_edit_ipfilter(const PageRequest& request) {
  auto handle = parse_handle(request.form.text("FilterID"));
  AddressRecord rule;
  std::memset(&rule, 0, sizeof rule);
  // The stored rule is read first so that fields the form does not cover keep their values. The &&
  // chain stops at the first failure, so a bad FilterID, an unreadable rule or a rejected form
  // writes nothing.
  bool ok = handle && CtlGetFilter(kServerWide, *handle, reinterpret_cast<uint8_t*>(&rule), kAddressRecordSize) == 0 &&
            apply_form(request.form, &rule) &&
            CtlSetFilter(kServerWide, *handle, reinterpret_cast<const uint8_t*>(&rule), kAddressRecordSize) == 0;
  return filter_message(ok ? "The IP filter was modified successfully." : "The IP filter was modified failed.");
}

std::string page_delete_ipfilter(const PageRequest& request) {
  // Reads "id" from the query string, the name the Remove link of ssi_list_ipfilters uses.
  auto handle = parse_handle(request.query.text("id"));
  bool ok = handle && CtlDeleteFilter(kServerWide, *handle) == 0;
  return filter_message(ok ? "The IP filter was deleted successfully." : "The IP filter was deleted failed.");
}

std::string page_ipfilter_form(const PageRequest& request) {
  auto handle = parse_handle(request.query.text("filterid"));
  AddressRecord rule;
  std::memset(&rule, 0, sizeof rule);
  // A missing or non-numeric filterid, or a handle the server cannot read, gives a message page
  // instead of an empty form.
  if (!handle || CtlGetFilter(kServerWide, *handle, reinterpret_cast<uint8_t*>(&rule), kAddressRecordSize) != 0) {
    return filter_message("The IP filter was not found.");
  }
  std::optional<std::string> page = read_template("editipfilter.html");
  if (!page) return filter_message("The edit form is missing.");
  fill_template(*page, "<!-- /%IPFILTER_NAME%/-->", html_escape(host_name(rule)));
  fill_template(*page, "<!-- /%IPFILTER_IP%/-->", format_ipv4(rule.address));
  fill_template(*page, "<!-- /%IPFILTER_ID%/-->", std::to_string(*handle));
  // The template holds only the body, so the status line and Content-Type header go in front.
  return std::string(kHtmlHeader) + *page;
}

}  // namespace tarnwell::admin
