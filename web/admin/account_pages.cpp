// The user and group pages: lists, options, add, change, delete and the edit forms.
#include <strings.h>

#include <cstring>
#include <set>

#include "store/rostery.h"
#include "web/admin/pages.h"
#include "web/admin/store_lists.h"
#include "web/admin/values.h"

namespace tarnwell::admin {

namespace {

// Every outcome of the user pages goes through user_message and of the group pages through
// group_message, which pass the section title and the list page to return to.
std::string user_message(std::string_view text) { return message_page("Users", "users.shtml", text); }
std::string group_message(std::string_view text) { return message_page("Groups", "groups.shtml", text); }

// The option has no value attribute, so a submitted option posts its shown text.
std::string option(std::string_view text) { return "<option>" + html_escape(text) + "</option>"; }

// The empty list used when a store lookup returns nothing, so a failed lookup renders no rows.
const std::vector<int32_t> kNone;

}  // namespace

std::string ssi_list_users(std::string_view) {
  std::string out;
  // Here the empty group name is used to list users without a group filter; page_group_form makes
  // the same call to find the users outside a group.
  for (int32_t id : store_users("").value_or(kNone)) {
    auto name = store_user_name(id);
    // A user whose name cannot be read ends the table there, so the users after it are not shown.
    if (!name) break;
    char groups[kRosteryTextBytes] = {};
    // A failed lookup clears the buffer so the user shows N/A; strnlen below keeps a full,
    // unterminated buffer within its bytes.
    if (getusergroupnames(name->c_str(), groups, sizeof groups) != 0) groups[0] = '\0';
    std::string group_text(groups, strnlen(groups, sizeof groups));
    if (group_text.empty()) group_text = "N/A";
    std::string id_text = std::to_string(id);
    out += "<tr><td>" + html_escape(*name) + "</td><td>" + html_escape(group_text) + "</td><td>";
    // The guest account has no password or quota to edit.
    if (strcasecmp(name->c_str(), "Guest") != 0) out += "<a href=edituser.html?userid=" + id_text + ">Edit</a>";
    // The removal link passes the user id to a confirm script; deluser.html reads it back as
    // userid in page_delete_user.
    out += "</td><td><a href=\"javascript:void(0)\" onclick=\"javascript:return checkconfrim('deluser.html?userid=" +
           id_text + "');\">Remove</a></td></tr>";
  }
  return out;
}

std::string ssi_list_user_options(std::string_view) {
  std::string out;
  for (int32_t id : store_users("").value_or(kNone)) {
    auto name = store_user_name(id);
    if (!name) break;
    std::string text = html_escape(*name);
    // The escaped name is both the value and the text of the option, and each option ends with
    // CRLF.
    out += "<option value=\"" + text + "\">" + text + "</option>\r\n";
  }
  return out;
}

std::string page_add_user(const PageRequest& request) {
  std::string name = request.form.text("UserName");
  std::string password = request.form.text("Password");
  // -1 in the id slot is used for a new user, where page_edit_user passes an existing id; the
  // trailing arguments are left zero and empty, and any nonzero return counts as failure.
  bool ok = addedituser(-1, name.c_str(), password.c_str(), 0, "", 0) == 0;
  return user_message(ok ? "The user was added successfully." : "The user was added failed.");
}

std::string page_edit_user(const PageRequest& request) {
  const FormData& form = request.form;
  // A missing or non-numeric ID fails before anything is changed.
  auto id = parse_int32(form.text("ID"));
  if (!id) return user_message("The user was modified failed.");
  std::string name = form.text("UserName");
  std::string password = form.text("Password");
  std::string quota_text = form.text("Quote");
  std::optional<int64_t> quota;
  // An unparsable quota also fails here, before the user record is written.
  if (!quota_text.empty()) {
    quota = parse_int64(quota_text);
    if (!quota) return user_message("The user was modified failed.");
  }
  // An empty password field keeps the stored password.
  if (password.empty()) {
    auto old_name = store_user_name(*id);
    char stored[kRosteryTextBytes] = {};
    // checkuseraccess fills stored with the current password, looked up by the old name; a user id
    // with no name or a failed read ends the edit with nothing written.
    if (!old_name || checkuseraccess(old_name->c_str(), stored) != 0) {
      return user_message("The user was modified failed.");
    }
    password.assign(stored, strnlen(stored, sizeof stored));
  }
  // The user record is written first, and the quota is set only when that write succeeded.
  bool ok = addedituser(*id, name.c_str(), password.c_str(), 0, "", 0) == 0;
  // An empty quota field keeps the stored quota.
  if (ok && quota) ok = setuserquote(*id, *quota) == 0;
  return user_message(ok ? "The user was modified successfully." : "The user was modified failed.");
}

std::string page_delete_user(const PageRequest& request) {
  auto id = parse_int32(request.query.text("userid"));
  // Short-circuit: a missing or bad userid skips deleteuser and reports failure.
  bool ok = id && deleteuser(*id) == 0;
  return user_message(ok ? "The user was deleted successfully." : "The user was deleted failed.");
}

std::string page_user_form(const PageRequest& request) {
  auto id = parse_int32(request.query.text("userid"));
  std::optional<std::string> name;
  // The name is looked up only when the id parsed, so a bad id and an unknown id both give the
  // not-found message.
  if (id) name = store_user_name(*id);
  if (!name) return user_message("The user was not found.");
  std::optional<std::string> page = read_template("edituser.html");
  if (!page) return user_message("The edit form is missing.");
  fill_template(*page, "<!-- /%USER_NAME%/-->", html_escape(*name));
  fill_template(*page, "<!-- /%USER_ID%/-->", std::to_string(*id));
  return std::string(kHtmlHeader) + *page;
}

std::string ssi_list_groups(std::string_view) {
  std::string out;
  for (int32_t id : store_groups().value_or(kNone)) {
    auto name = store_group_name(id);
    if (!name) break;
    // The member count is the length of that group's user list; a failed lookup counts as 0.
    size_t members = store_users(*name).value_or(kNone).size();
    std::string id_text = std::to_string(id);
    out += "<tr><td>" + html_escape(*name) + "</td><td>" + std::to_string(members) +
           "</td><td><a href=editgroup.html?groupid=" + id_text +
           ">Edit</a></td><td><a href=\"javascript:void(0)\" onclick=\"javascript:return checkconfrim('delgroup.html?groupid=" +
           id_text + "');\">Remove</a></td></tr>";
  }
  return out;
}

std::string ssi_list_group_options(std::string_view) {
  std::string out;
  for (int32_t id : store_groups().value_or(kNone)) {
    auto name = store_group_name(id);
    if (!name) break;
    // No value attribute, so a submitted option posts the group name it shows.
    out += option(*name);
  }
  return out;
}

namespace {

// Links each posted member; false when any link failed.
bool link_members(const FormData& form, const std::string& group) {
  bool ok = true;
  // Every posted user is tried even after a failure, since &= does not short-circuit; the result
  // is false if any link returned nonzero, and true when no Users field was posted.
  for (const std::string& user : form.all("Users")) ok &= linkusergroup(user.c_str(), group.c_str()) == 0;
  return ok;
}

}  // namespace

std::string page_add_group(const PageRequest& request) {
  std::string name = request.form.text("GroupName");
  // Members are linked only after the group was added, and they are linked by the group's name,
  // not by an id.
  bool ok = addeditgroup(-1, name.c_str(), 0) == 0 && link_members(request.form, name);
  return group_message(ok ? "The group was added successfully." : "The group was added failed.");
}

std::string page_edit_group(const PageRequest& request) {
  auto id = parse_int32(request.form.text("GroupID"));
  std::string name = request.form.text("GroupName");
  bool ok = id && addeditgroup(*id, name.c_str(), 0) == 0;
  if (ok) {
    // Membership is replaced: all users are unlinked, then the posted list is linked again; the
    // relink runs even when the unlink failed, and either failure reports the change as failed.
    ok = unlinkalluser(*id) == 0;
    ok &= link_members(request.form, name);
  }
  return group_message(ok ? "The group was modified successfully." : "The group was modified failed.");
}

std::string page_delete_group(const PageRequest& request) {
  auto id = parse_int32(request.query.text("groupid"));
  bool ok = id && deletegroup(*id) == 0;
  return group_message(ok ? "The group was deleted successfully." : "The group was deleted failed.");
}

std::string page_group_form(const PageRequest& request) {
  auto id = parse_int32(request.query.text("groupid"));
  std::optional<std::string> name;
  if (id) name = store_group_name(*id);
  if (!name) return group_message("The group was not found.");
  std::optional<std::string> page = read_template("editgroup.shtml");
  if (!page) return group_message("The edit form is missing.");
  std::string members, others;
  // member_ids lets the second loop leave out users already in the group, comparing ids rather
  // than names.
  std::set<int32_t> member_ids;
  for (int32_t user : store_users(*name).value_or(kNone)) {
    auto user_name = store_user_name(user);
    // Members whose names cannot be read are skipped and stay out of member_ids.
    if (!user_name) continue;
    member_ids.insert(user);
    members += option(*user_name);
  }
  for (int32_t user : store_users("").value_or(kNone)) {
    if (member_ids.count(user)) continue;
    if (auto user_name = store_user_name(user)) others += option(*user_name);
  }
  fill_template(*page, "<!-- /%GROUP_NAME%/-->", html_escape(*name));
  fill_template(*page, "<!-- /%GROUP_ID%/-->", std::to_string(*id));
  // The member lists go in as built, because option() has already escaped each name.
  fill_template(*page, "<!-- /%USER_LIST%/-->", members);
  fill_template(*page, "<!-- /%EXISTING_USER_LIST%/-->", others);
  return std::string(kHtmlHeader) + *page;
}

}  // namespace tarnwell::admin
