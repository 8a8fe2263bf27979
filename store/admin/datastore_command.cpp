// tarnwell-admin datastore: define, list and remove datastores in the store.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>

#include "store/admin/arguments.h"
#include "store/admin/commands.h"
#include "store/admin/store_access.h"
#include "store/admin/utf16.h"
#include "store/rostery.h"

namespace tarnwell::admin {
namespace {

constexpr int kCheckUsers = 1;    // check flags bit 0: per-user access through groups
constexpr int kCheckFilters = 2;  // check flags bit 1: IP filter rules
constexpr int kReadOnly = 1;      // options bit 0

struct GroupLink {
  std::string group;
  int level;
};

// Only these spellings map to the levels 0, 2 and 3; "1" or any other text gives nullopt.
std::optional<int> parse_level(const std::string& text) {
  if (text == "full" || text == "0") return 0;
  if (text == "readonly" || text == "read-only" || text == "2") return 2;
  if (text == "none" || text == "3") return 3;
  return std::nullopt;
}

// Puts text into a zero-terminated UTF-16 field of 256 units.
bool set_field(char16_t* field, const std::string& text) {
  auto units = utf8_to_utf16(text);
  // The limit is counted in UTF-16 units, not bytes: "é" is two UTF-8 bytes but one unit. At least
  // one unit must be left for the terminator, and an embedded NUL is rejected because it would cut
  // the text short.
  if (!units || units->size() >= kRosteryNameUnits || units->find(u'\0') != std::u16string::npos) return false;
  // No terminator is written here. Callers zero the whole record first ("DatastoreRecord
  // record{}"), so the units after the copy are already zero.
  std::copy(units->begin(), units->end(), field);
  return true;
}

std::string describe_flags(const DatastoreRecord& record) {
  std::string flags;
  auto add = [&](const char* flag) {
    if (!flags.empty()) flags += ',';
    flags += flag;
  };
  if (record.enabled == 0) add("disabled");
  if (record.dedicated != 0) add("dedicated");
  if ((record.options & kReadOnly) != 0) add("readonly");
  if ((record.check_flags & kCheckUsers) != 0) add("check-users");
  if ((record.check_flags & kCheckFilters) != 0) add("check-filters");
  // For example, a disabled read-only record gives "disabled,readonly", and a record with no flags
  // set gives "-".
  return flags.empty() ? "-" : flags;
}

int add(const Arguments& arguments) {
  if (arguments.words.size() != 3) return usage_error("datastore add needs NAME and PATH");
  const std::string& name = arguments.words[1];
  const std::string& path = arguments.words[2];
  // The ',' ban is the command's own rule, checked before the store is called.
  if (name.empty() || name.find(',') != std::string::npos) {
    return usage_error("a datastore name must not be empty or contain ','");
  }
  if (!std::filesystem::path(path).is_absolute()) return usage_error("PATH must be absolute: " + path);

  std::vector<GroupLink> links;
  for (const std::string& text : arguments.all("group")) {
    // The last ':' splits, so "team:a:full" links group "team:a" at full. A leading colon
    // (":full") leaves an empty group name and is rejected.
    auto colon = text.rfind(':');
    auto level = colon == std::string::npos ? std::nullopt : parse_level(text.substr(colon + 1));
    if (!level || colon == 0) return usage_error("--group needs GROUP:LEVEL (full, readonly or none), not \"" + text + "\"");
    links.push_back({text.substr(0, colon), *level});
    int32_t group_id = 0;
    // Each group's existence is checked before anything is written, so a wrong group name leaves
    // no half-made datastore behind. The id found here is not used.
    if (int result = find_group_id(links.back().group, &group_id); result != 0) {
      return fail("group \"" + links.back().group + "\": " + describe(result));
    }
  }

  DatastoreRecord record{};
  // An id of -1 asks addeditnfstarget for a new record. The record.id used afterwards for links,
  // removal and the message is the one it leaves in the record.
  record.id = -1;
  record.enabled = 1;
  record.dedicated = arguments.flag("dedicated") ? 1 : 0;
  record.check_flags = (arguments.flag("check-users") ? kCheckUsers : 0) | (arguments.flag("check-filters") ? kCheckFilters : 0);
  record.options = arguments.flag("readonly") ? kReadOnly : 0;
  if (!set_field(record.name, name)) return usage_error("the name is not UTF-8 or longer than 255 UTF-16 units");
  if (!set_field(record.path, path)) return usage_error("the path is not UTF-8 or longer than 255 UTF-16 units");

  if (int result = addeditnfstarget(&record); result != 0) {
    return fail("cannot add datastore \"" + name + "\": " + describe(result));
  }
  for (const GroupLink& link : links) {
    // If any link fails, the new datastore is deleted again. The result of that delete is ignored
    // so that the link error is the one reported.
    if (int result = linknfstargetchap(record.id, link.group.c_str(), 0, link.level); result != 0) {
      (void)dbdeletenfstarget(record.id);
      return fail("cannot link group \"" + link.group + "\": " + describe(result));
    }
  }
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable path from throwing. The datastore stays
  // added and only a warning is printed.
  if (!std::filesystem::is_directory(path, ec)) {
    std::cerr << "tarnwell-admin: warning: " << path << " is not a directory (yet)\n";
  }
  if (record.check_flags == 0) {
    std::cerr << "tarnwell-admin: note: without --check-users or --check-filters every client mounts "
                 "this datastore read-only\n";
  }
  std::cout << "datastore " << name << " added with id " << record.id
            << " (a running server sees it after a restart)\n";
  return kExitOk;
}

int list(const Arguments& arguments) {
  if (arguments.words.size() != 1) return usage_error("datastore list takes no arguments");
  std::vector<int32_t> ids;
  // list_ids collects the ids in one pass, and each record is then loaded separately, so a record
  // removed in between fails to load and is skipped.
  if (int result = list_ids(GetNFSTargets, &ids); result != 0) return fail("cannot list datastores: " + describe(result));
  for (int32_t id : ids) {
    DatastoreRecord record{};
    record.id = id;
    if (LoadNFSTarget(&record) != 0) continue;  // removed meanwhile
    std::cout << id << "\t" << utf16_to_utf8(record.name, kRosteryNameUnits) << "\t"
              << utf16_to_utf8(record.path, kRosteryNameUnits) << "\t" << describe_flags(record) << "\n";
  }
  return kExitOk;
}

int remove(const Arguments& arguments) {
  if (arguments.words.size() != 2) return usage_error("datastore del needs exactly one NAME");
  const std::string& name = arguments.words[1];
  int32_t id = 0;
  int result = find_datastore_id(name, &id);
  // The name must match exactly, case included, unlike user and group names; the delete runs only
  // if the lookup succeeded.
  if (result == 0) result = dbdeletenfstarget(id);
  if (result != 0) return fail("cannot remove datastore \"" + name + "\": " + describe(result));
  std::cout << "datastore " << name << " removed\n";
  return kExitOk;
}

}  // namespace

int command_datastore(const std::vector<std::string>& args) {
  Arguments arguments;
  if (auto error = parse_arguments(args, {"group"}, {"dedicated", "readonly", "check-users", "check-filters"},
                                   &arguments)) {
    return usage_error(*error);
  }
  if (arguments.words.empty()) return usage_error("datastore needs an action: add, list, del");
  const std::string& action = arguments.words[0];
  // "add" is the only action that uses options or flags, so it is dispatched before the check that
  // rejects them for the others.
  if (action == "add") return add(arguments);
  if (!arguments.options.empty() || !arguments.flags.empty()) {
    return usage_error("datastore " + action + " takes no options");
  }
  if (action == "list") return list(arguments);
  if (action == "del") return remove(arguments);
  return usage_error("unknown datastore action \"" + action + "\"");
}

}  // namespace tarnwell::admin
