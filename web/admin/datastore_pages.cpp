// The datastore pages: the list, create, change, delete and the edit form.
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "control/control_client.h"
#include "store/rostery.h"
#include "web/admin/pages.h"
#include "web/admin/store_lists.h"
#include "web/admin/values.h"

namespace tarnwell::admin {

namespace {

using namespace tarnwell::control;

constexpr std::string_view kSection = "Tarnwell";
// Every message of these pages links back to the datastore list page.
constexpr std::string_view kReturnPage = "tarnwell.shtml";
// A walk over a list stops here even if the server kept answering: a page has to end.
constexpr int kMaxListed = 100000;

// Access levels as the server stores them; they are used for group links, filter rules and client
// records alike.
constexpr uint8_t kFullAccess = 0;
constexpr uint8_t kReadOnly = 2;

std::string message(std::string_view text) { return message_page(kSection, kReturnPage, text); }

// A checkbox counts as ticked when its value is on, matched without regard to case.
bool ticked(const std::string& value) { return strcasecmp(value.c_str(), "on") == 0; }

bool get_datastore(int64_t handle, DatastoreRecord* record) {
  // The record is zeroed first, so a failed call leaves zeros in it rather than stack bytes.
  std::memset(record, 0, sizeof *record);
  return CtlGetDatastore(handle, reinterpret_cast<uint8_t*>(record), kDatastoreRecordSize) == 0;
}

// The fields the add and edit forms share: name, path, read-only, the check flags. False when a
// text is not valid UTF-8 or does not fit its field.
bool apply_common_fields(const FormData& form, DatastoreRecord* record) {
  // If the path fails, the name has already been written, but both callers then return without
  // using the record.
  if (!set_record_text(record->name, kRosteryNameUnits, form.text("Name"))) return false;
  if (!set_record_text(record->path, kRosteryNameUnits, form.text("Path"))) return false;
  // Only bit 0 of options is touched, so on edit the other bits keep the server's values.
  if (ticked(form.text("Readonly"))) {
    record->options |= 1;
  } else {
    record->options &= ~1;
  }
  // Bit 0 is CHAP and bit 1 the address check: AuthMethod CHAP with ChkIP ticked gives 3, and
  // neither gives 0.
  record->check_flags = (form.text("AuthMethod") == "CHAP" ? 1 : 0) | (ticked(form.text("ChkIP")) ? 2 : 0);
  return true;
}

// Links the posted groups and adds the posted filter rules of a datastore; false when any call
// failed or an entry was not an address.
bool apply_links_and_rules(const FormData& form, int64_t handle) {
  bool ok = true;
  // Each call links one group, by name, at one level; &= keeps going after a failure so that every
  // posted entry is tried.
  for (const std::string& group : form.all("FullAccessGroup")) {
    ok &= CtlLinkDatastoreGroup(handle, 0, kFullAccess, group.c_str()) == 0;
  }
  for (const std::string& group : form.all("ReadOnlyGroup")) {
    ok &= CtlLinkDatastoreGroup(handle, 0, kReadOnly, group.c_str()) == 0;
  }
  // Both filter lists go through the same pass with their own level; a skipped entry is neither
  // added nor a failure, and an invalid one fails the result while later entries are still tried.
  for (auto [name, level] : {std::pair{"IPFilters", kFullAccess}, std::pair{"ReadOnlyIPFilters", kReadOnly}}) {
    for (const std::string& entry : form.all(name)) {
      AddressRecord rule;
      switch (parse_filter_entry(entry, level, &rule)) {
        case FilterEntry::kRule:
          ok &= CtlAddFilter(handle, reinterpret_cast<const uint8_t*>(&rule), kAddressRecordSize) == 0;
          break;
        case FilterEntry::kSkipped: break;
        case FilterEntry::kInvalid: ok = false; break;
      }
    }
  }
  return ok;
}

// The rules of a datastore (0: the server-wide ones); stops at the first failing call.
std::vector<AddressRecord> list_rules(int64_t datastore) {
  std::vector<AddressRecord> rules;
  int64_t handle = 0;
  // Walk from handle 0, where each call returns the rule after the one given and 0 ends it.
  for (int i = 0; i < kMaxListed; ++i) {
    int64_t next = 0;
    if (CtlNextFilter(datastore, handle, &next) != 0 || next == 0) break;
    AddressRecord rule{};
    if (CtlGetFilter(datastore, next, reinterpret_cast<uint8_t*>(&rule), kAddressRecordSize) != 0) break;
    rules.push_back(rule);
    handle = next;
  }
  return rules;
}

std::string option(std::string_view text) { return "<option>" + html_escape(text) + "</option>"; }

}  // namespace

std::string ssi_list_share(std::string_view) {
  std::string out;
  int64_t handle = 0;
  // Datastores are walked the same way, bounded by kMaxListed; a record that cannot be read ends
  // the table.
  for (int i = 0; i < kMaxListed; ++i) {
    int64_t next = 0;
    if (CtlNextDatastore(handle, &next) != 0 || next == 0) break;
    DatastoreRecord record;
    if (!get_datastore(next, &record)) break;
    char id[32];
    // The decimal handle goes into the showclient call, the edit link and the delete link, so all
    // three address the same datastore.
    std::snprintf(id, sizeof id, "%" PRId64, next);
    out += "<tr><td><a href=\"javascript:void(0)\" onclick=\"javascript:return showclient('";
    out += id;
    out += "');\">" + html_escape(record_text(record.name, kRosteryNameUnits)) + "</a></td><td>" +
           html_escape(record_text(record.path, kRosteryNameUnits)) + "</td><td>" +
           (record.dedicated != 0 ? "Private" : "Public") + "</td><td>" +
           ((record.options & 1) ? "Readonly" : "Read Write") + "</td><td><a href=\"editnfs.html?id=" + id +
           "\">Edit</a></td><td><a href=\"javascript:void(0)\" onclick=\"javascript:return checkconfirm('delnfs.html?id=" +
           id + "');\">Remove</a></td></tr>";
    handle = next;
  }
  return out;
}

std::string page_add_datastore(const PageRequest& request) {
  const FormData& form = request.form;
  DatastoreRecord record;
  // Starts from zeros, so every field the form does not set goes to the server as 0.
  std::memset(&record, 0, sizeof record);
  if (!apply_common_fields(form, &record)) return message("The datastore was created failed.");
  // Dedicated is set only here; the edit page leaves it as stored.
  record.dedicated = ticked(form.text("Dedicated")) ? 1 : 0;
  int64_t handle = 0;
  // A zero handle also counts as failure.
  if (CtlAddDatastore(&handle, reinterpret_cast<const uint8_t*>(&record), kDatastoreRecordSize) != 0 || handle == 0) {
    return message("The datastore was created failed.");
  }
  // The datastore exists by this point; a failed link or rule still reports the creation as
  // failed, and the datastore stays.
  if (!apply_links_and_rules(form, handle)) return message("The datastore was created failed.");
  return message("The datastore was created successfully.");
}

std::string page_edit_datastore(const PageRequest& request) {
  const FormData& form = request.form;
  auto handle = parse_handle(form.text("ID"));
  DatastoreRecord record;
  // The current record is read first, so the fields the form lacks keep their stored values.
  if (!handle || !get_datastore(*handle, &record)) return message("The datastore was modified failed.");
  // Dedicated and every other field stay as the server has them.
  if (!apply_common_fields(form, &record)) return message("The datastore was modified failed.");
  if (CtlSetDatastore(*handle, reinterpret_cast<const uint8_t*>(&record), kDatastoreRecordSize) != 0) {
    return message("The datastore was modified failed.");
  }
  // Group links are cleared through record.id, the record's own id, not through the control
  // handle.
  bool ok = unlinkallnfstargetchap(record.id) == 0;
  // Remove every rule of the datastore; a rule that cannot be deleted ends the loop rather than
  // being asked for again and again.
  for (int i = 0; i < kMaxListed; ++i) {
    int64_t next = 0;
    // The loop always asks for the rule after 0, because the one before it was just deleted; an
    // empty list ends the loop normally.
    if (CtlNextFilter(*handle, 0, &next) != 0) {
      ok = false;
      break;
    }
    if (next == 0) break;
    if (CtlDeleteFilter(*handle, next) != 0) {
      ok = false;
      break;
    }
  }
  // This runs even when clearing failed, so the posted groups and rules replace the old links and
  // rules.
  ok &= apply_links_and_rules(form, *handle);
  return message(ok ? "The datastore was modified successfully." : "The datastore was modified failed.");
}

std::string page_delete_datastore(const PageRequest& request) {
  auto handle = parse_handle(request.query.text("id"));
  bool ok = handle && CtlDeleteDatastore(*handle) == 0;
  return message(ok ? "The datastore was deleted successfully." : "The datastore was deleted failed.");
}

std::string page_datastore_form(const PageRequest& request) {
  auto handle = parse_handle(request.query.text("id"));
  DatastoreRecord record;
  if (!handle || !get_datastore(*handle, &record)) return message("The datastore was not found.");
  std::optional<std::string> page = read_template("editnfs.html");
  if (!page) return message("The edit form is missing.");

  // The groups linked to the datastore, by level, and the others.
  std::string full_groups, read_groups, other_groups;
  std::set<int32_t> linked;
  for (int32_t group : store_datastore_groups(record.id).value_or(std::vector<int32_t>())) {
    auto name = store_group_name(group);
    int level = 0;
    // A group whose name or level cannot be read is not marked as linked; a linked group with a
    // level other than 0 or 2 appears in no list.
    if (!name || getnfstargetchapaccess(record.id, group, 0, &level) != 0) continue;
    linked.insert(group);
    if (level == kFullAccess) full_groups += option(*name);
    if (level == kReadOnly) read_groups += option(*name);
  }
  for (int32_t group : store_groups().value_or(std::vector<int32_t>())) {
    if (linked.count(group)) continue;
    if (auto name = store_group_name(group)) other_groups += option(*name);
  }

  std::string full_rules, read_rules, other_rules;
  // Rules are compared by their text: a server-wide rule whose text matches a rule of this
  // datastore is left out of the existing list.
  std::set<std::string> shown;
  for (const AddressRecord& rule : list_rules(*handle)) {
    std::string text = filter_entry_text(rule);
    shown.insert(text);
    if (rule.level == kFullAccess) full_rules += option(text);
    if (rule.level == kReadOnly) read_rules += option(text);
  }
  for (const AddressRecord& rule : list_rules(0)) {
    std::string text = filter_entry_text(rule);
    if (!shown.count(text)) other_rules += option(text);
  }

  char id[32];
  std::snprintf(id, sizeof id, "%" PRId64, *handle);
  // The two selects get opposite values, so exactly one authentication option is selected.
  bool chap = record.check_flags & 1;
  fill_template(*page, "<!-- /%TARNWELL_ID%/-->", id);
  fill_template(*page, "<!-- /%TARNWELL_NAME%/-->", html_escape(record_text(record.name, kRosteryNameUnits)));
  fill_template(*page, "<!-- /%TARNWELL_PATH%/-->", html_escape(record_text(record.path, kRosteryNameUnits)));
  fill_template(*page, "<!-- /%SELECT_CHAP%/-->", chap ? "selected=\"selected\"" : " ");
  fill_template(*page, "<!-- /%SELECT_ANON%/-->", chap ? " " : "selected=\"selected\"");
  fill_template(*page, "<!-- /%CHECKED_IP%/-->", (record.check_flags & 2) ? "checked=\"checked\"" : "");
  // Private is filled in as the text Yes or No, not as a checkbox state; the edit page does not
  // change it.
  fill_template(*page, "<!-- /%CHECKED_PRIVATE%/-->", record.dedicated != 0 ? "Yes" : "No");
  fill_template(*page, "<!-- /%CHECKED_READONLY%/-->", (record.options & 1) ? "checked=\"checked\"" : "");
  fill_template(*page, "<!-- /%FULLACCESS_GROUPS%/-->", full_groups);
  fill_template(*page, "<!-- /%READONLY_GROUPS%/-->", read_groups);
  fill_template(*page, "<!-- /%EXISTING_GROUPS%/-->", other_groups);
  fill_template(*page, "<!-- /%FULLACCESS_IPFILTERS%/-->", full_rules);
  fill_template(*page, "<!-- /%READONLY_IPFILTERS%/-->", read_rules);
  fill_template(*page, "<!-- /%EXISTING_IPFILTERS%/-->", other_rules);

  // Two well-formed header lines, where the form's header once ran them together.
  std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-cache\r\n\r\n";
  response += *page;
  // The client rows follow the filled template in the body of the response.
  response += client_rows_html(*handle);
  return response;
}

}  // namespace tarnwell::admin
