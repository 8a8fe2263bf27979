// tarnwell-admin group: add, remove and list groups and their members.
#include <iostream>
#include <string>

#include "store/admin/arguments.h"
#include "store/admin/commands.h"
#include "store/admin/store_access.h"
#include "store/rostery.h"

namespace tarnwell::admin {
namespace {

int members_of(const std::string& group, std::vector<int32_t>* ids) {
  // The lambda binds the group name so that getusers fits the three-argument call that list_ids
  // expects.
  return list_ids([&](void* b, unsigned s, unsigned* n) { return getusers(group.c_str(), b, s, n); }, ids);
}

int add(const std::vector<std::string>& words) {
  if (words.size() != 2) return usage_error("group add needs exactly one NAME");
  // An id of -1 asks addeditgroup for a new group.
  if (int result = addeditgroup(-1, words[1].c_str(), 0); result != 0) {
    return fail("cannot add group \"" + words[1] + "\": " + describe(result));
  }
  std::cout << "group " << words[1] << " added\n";
  return kExitOk;
}

int remove(const std::vector<std::string>& words) {
  if (words.size() != 2) return usage_error("group del needs exactly one NAME");
  int32_t id = 0;
  int result = find_group_id(words[1], &id);
  // The delete runs only when the lookup succeeded, and either error is reported the same way.
  // Names match ignoring ASCII case, so "Staff" also removes "staff".
  if (result == 0) result = deletegroup(id);
  if (result != 0) return fail("cannot remove group \"" + words[1] + "\": " + describe(result));
  std::cout << "group " << words[1] << " removed\n";
  return kExitOk;
}

int list(const std::vector<std::string>& words) {
  if (words.size() != 1) return usage_error("group list takes no arguments");
  std::vector<int32_t> ids;
  auto groups = [](void* buffer, unsigned size, unsigned* bytes) {
    *bytes = size;
    return getgroups2("", buffer, bytes);
  };
  if (int result = list_ids(groups, &ids); result != 0) return fail("cannot list groups: " + describe(result));
  for (int32_t id : ids) {
    std::string name = group_name(id);
    // A group removed after the ids were listed has no readable name and is skipped.
    if (name.empty()) continue;  // removed meanwhile
    std::vector<int32_t> members;
    (void)members_of(name, &members);
    std::cout << name << "\t" << members.size() << "\n";
  }
  return kExitOk;
}

int members(const std::vector<std::string>& words) {
  if (words.size() != 2) return usage_error("group members needs exactly one NAME");
  std::vector<int32_t> ids;
  if (int result = members_of(words[1], &ids); result != 0) {
    return fail("cannot list the members of \"" + words[1] + "\": " + describe(result));
  }
  for (int32_t id : ids) {
    std::string name = user_name(id);
    // Members whose names cannot be read are left out silently.
    if (!name.empty()) std::cout << name << "\n";
  }
  return kExitOk;
}

int add_user(const std::vector<std::string>& words) {
  if (words.size() != 3) return usage_error("group adduser needs GROUP and USER");
  const std::string& group = words[1];
  const std::string& user = words[2];
  // The link is made by names, so both names are passed to the store as given.
  if (int result = linkusergroup(user.c_str(), group.c_str()); result != 0) {
    return fail("cannot add \"" + user + "\" to \"" + group + "\": " + describe(result) +
                " (both the user and the group must exist)");
  }
  std::cout << "user " << user << " is a member of " << group << "\n";
  return kExitOk;
}

}  // namespace

int command_group(const std::vector<std::string>& args) {
  Arguments arguments;
  // No option names are known, so any "--name" is rejected as unknown. A "--" still ends the
  // options, which lets a word starting with "--" be passed after it.
  if (auto error = parse_arguments(args, {}, {}, &arguments)) return usage_error(*error);
  const auto& words = arguments.words;
  if (words.empty()) return usage_error("group needs an action: add, del, list, members, adduser");
  const std::string& action = words[0];
  if (action == "add") return add(words);
  if (action == "del") return remove(words);
  if (action == "list") return list(words);
  if (action == "members") return members(words);
  if (action == "adduser") return add_user(words);
  return usage_error("unknown group action \"" + action + "\"");
}

}  // namespace tarnwell::admin
