// tarnwell-admin user: add, remove and list users, their passwords, quotas and groups.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

#include "store/admin/arguments.h"
#include "store/admin/commands.h"
#include "store/admin/store_access.h"
#include "store/rostery.h"

namespace tarnwell::admin {
namespace {

// Bytes, with an optional K, M, G or T (powers of 1024); 0 means no quota.
std::optional<long long> parse_quota(const std::string& text) {
  // strtoull would accept a sign and turn "-1" into a huge value, so a leading '-' or '+' is
  // refused before the call.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // errno catches values beyond unsigned long long, and an unmoved end means no digits at all.
  if (errno != 0 || end == text.c_str()) return std::nullopt;
  std::string suffix(end);
  int shift = 0;
  // The suffix must be exactly one letter after the digits, so "10KB", "1.5G" and "10 K" are
  // refused.
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (suffix == "T" || suffix == "t") shift = 40;
  else if (!suffix.empty()) return std::nullopt;
  // The value is checked against the largest long long shifted down, so the shift cannot overflow:
  // "8T" passes (8 ≤ 8388607) and gives 8796093022208.
  if (value > (static_cast<unsigned long long>(std::numeric_limits<long long>::max()) >> shift)) {
    return std::nullopt;
  }
  return static_cast<long long>(value << shift);
}

// On nullopt the caller must return *exit_code. Otherwise *exit_code is kExitOk and the text is
// the password, "" when neither way was given.
std::optional<std::string> password_of(const Arguments& arguments, int* exit_code) {
  std::optional<std::string> password = arguments.option("password");
  if (arguments.flag("password-stdin")) {
    if (password) {
      *exit_code = usage_error("give --password or --password-stdin, not both");
      return std::nullopt;
    }
    password = read_stdin_line();
    if (!password) {
      *exit_code = fail("no password on standard input");
      return std::nullopt;
    }
  }
  *exit_code = kExitOk;
  return password.value_or("");
}

int add(const Arguments& arguments) {
  if (arguments.words.size() != 2) return usage_error("user add needs exactly one NAME");
  const std::string& name = arguments.words[1];
  int exit_code = kExitOk;
  std::optional<std::string> password = password_of(arguments, &exit_code);
  if (!password) return exit_code;
  // A quota of 0 is the default, and then setuserquote is not called.
  long long quota = 0;
  if (auto text = arguments.option("quota")) {
    auto parsed = parse_quota(*text);
    if (!parsed) return usage_error("--quota needs a number of bytes (K, M, G, T allowed), not \"" + *text + "\"");
    quota = *parsed;
  }
  // Every group must exist before the user is made, so that a typo leaves nothing behind.
  std::vector<std::string> groups = arguments.all("group");
  for (const std::string& group : groups) {
    int32_t group_id = 0;
    if (int result = find_group_id(group, &group_id); result != 0) {
      return fail("group \"" + group + "\": " + describe(result));
    }
  }
  // An id of -1 makes a new user. The store call does not return the new id, so it is looked up by
  // name next.
  if (int result = addedituser(-1, name.c_str(), password->c_str(), 0, "", 0); result != 0) {
    return fail("cannot add user \"" + name + "\": " + describe(result));
  }
  int32_t id = 0;
  int result = find_user_id(name, &id);
  // Quota and group links run only while every step before them succeeded.
  if (result == 0 && quota != 0) result = setuserquote(id, quota);
  for (size_t i = 0; result == 0 && i < groups.size(); ++i) result = linkusergroup(name.c_str(), groups[i].c_str());
  if (result != 0) {
    // Any failure after creation deletes the user again. The id is still 0 only if the lookup
    // itself failed, and then nothing is deleted.
    if (id != 0) (void)deleteuser(id);
    return fail("cannot add user \"" + name + "\": " + describe(result));
  }
  // The user is still created with an empty password; only a warning is printed.
  if (password->empty()) std::cerr << "tarnwell-admin: warning: user \"" << name << "\" has an empty password\n";
  std::cout << "user " << name << " added\n";
  return kExitOk;
}

int remove(const Arguments& arguments) {
  if (arguments.words.size() != 2) return usage_error("user del needs exactly one NAME");
  const std::string& name = arguments.words[1];
  int32_t id = 0;
  int result = find_user_id(name, &id);
  if (result == 0) result = deleteuser(id);
  if (result != 0) return fail("cannot remove user \"" + name + "\": " + describe(result));
  std::cout << "user " << name << " removed\n";
  return kExitOk;
}

int list() {
  std::vector<int32_t> ids;
  if (int result = list_ids([](void* b, unsigned s, unsigned* n) { return getusers("", b, s, n); }, &ids);
      result != 0) {
    return fail("cannot list users: " + describe(result));
  }
  for (int32_t id : ids) {
    std::string name = user_name(id);
    if (name.empty()) continue;  // removed meanwhile
    long long quota = 0;
    (void)getuserquote(id, &quota);
    // The buffer is zeroed, so if the call writes nothing an empty group list is printed.
    char groups[1024] = {};
    (void)getusergroupnames(name.c_str(), groups, sizeof groups);
    std::cout << name << "\t" << quota << "\t" << groups << "\n";
  }
  return kExitOk;
}

int passwd(const Arguments& arguments) {
  std::optional<std::string> password;
  // The password can also be given as the third word. That form goes through as given, while a
  // third word together with --password-stdin is rejected.
  if (arguments.words.size() == 3) {
    if (arguments.flag("password-stdin")) return usage_error("give PASSWORD or --password-stdin, not both");
    password = arguments.words[2];
  } else if (arguments.words.size() == 2 && arguments.flag("password-stdin")) {
    password = read_stdin_line();
    if (!password) return fail("no password on standard input");
  } else {
    return usage_error("user passwd needs NAME and PASSWORD (or --password-stdin)");
  }
  const std::string& name = arguments.words[1];
  int32_t id = 0;
  int result = find_user_id(name, &id);
  // The stored name from user_name is passed instead of the typed one. The lookup ignores ASCII
  // case, so this keeps the stored spelling when the password changes.
  if (result == 0) result = addedituser(id, user_name(id).c_str(), password->c_str(), 0, "", 0);
  if (result != 0) return fail("cannot set the password of \"" + name + "\": " + describe(result));
  std::cout << "password of " << name << " changed\n";
  return kExitOk;
}

int quota(const Arguments& arguments) {
  if (arguments.words.size() != 3) return usage_error("user quota needs NAME and BYTES");
  const std::string& name = arguments.words[1];
  // The same parser as --quota, so "0" clears the quota and "2G" gives 2147483648 bytes.
  auto bytes = parse_quota(arguments.words[2]);
  if (!bytes) return usage_error("BYTES must be a number of bytes (K, M, G, T allowed), 0 for none");
  int32_t id = 0;
  int result = find_user_id(name, &id);
  if (result == 0) result = setuserquote(id, *bytes);
  if (result != 0) return fail("cannot set the quota of \"" + name + "\": " + describe(result));
  std::cout << "quota of " << name << " set to " << *bytes << " bytes\n";
  return kExitOk;
}

}  // namespace

int command_user(const std::vector<std::string>& args) {
  Arguments arguments;
  if (auto error = parse_arguments(args, {"password", "quota", "group"}, {"password-stdin"}, &arguments)) {
    return usage_error(*error);
  }
  if (arguments.words.empty()) return usage_error("user needs an action: add, del, list, passwd, quota");
  const std::string& action = arguments.words[0];
  // This is computed once for the checks that follow. "add" is dispatched before them because it
  // takes every option.
  bool has_options = !arguments.options.empty() || !arguments.flags.empty();
  if (action == "add") return add(arguments);
  if (action == "passwd") {
    // The --password option is refused here; the flag passes through to passwd, which checks it
    // against the words.
    if (!arguments.options.empty()) return usage_error("user passwd takes only --password-stdin");
    return passwd(arguments);
  }
  if (has_options) return usage_error("user " + action + " takes no options");
  if (action == "del") return remove(arguments);
  if (action == "list") {
    if (arguments.words.size() != 1) return usage_error("user list takes no arguments");
    return list();
  }
  // quota takes its values as words, so the no-options check above applies to it as well.
  if (action == "quota") return quota(arguments);
  return usage_error("unknown user action \"" + action + "\"");
}

}  // namespace tarnwell::admin
