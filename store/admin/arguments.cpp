// Command-line arguments of tarnwell-admin.
#include "store/admin/arguments.h"

namespace tarnwell::admin {

std::optional<std::string> Arguments::option(const std::string& name) const {
  auto [first, last] = options.equal_range(name);
  if (first == last) return std::nullopt;
  // A multimap keeps equal keys in insertion order, so the element before last is the one given
  // last.
  return std::prev(last)->second;
}

std::vector<std::string> Arguments::all(const std::string& name) const {
  std::vector<std::string> values;
  auto [first, last] = options.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

std::optional<std::string> parse_arguments(const std::vector<std::string>& args,
                                           const std::set<std::string>& valued,
                                           const std::set<std::string>& flag_names, Arguments* out) {
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Anything after "--", shorter than three characters or not starting with "--" is a word, so
    // "-h", "-" and "--" itself land here. Only the first "--" ends the options; any later "--" is
    // kept as a word.
    if (options_ended || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      if (arg == "--" && !options_ended) {
        options_ended = true;
        continue;
      }
      out->words.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // The name is split at its first '=': "--port=80" gives port and "80", and "--port=" gives an
    // empty value, which a valued option accepts.
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (flag_names.count(name) != 0) {
      if (value) return "option --" + name + " takes no value";
      out->flags.insert(name);
    } else if (valued.count(name) != 0) {
      if (!value) {
        if (i + 1 >= args.size()) return "option --" + name + " needs a value";
        // The next argument is taken as the value even when it starts with "--".
        value = args[++i];
      }
      out->options.emplace(name, *value);
    } else {
      return "unknown option --" + name;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwell::admin
