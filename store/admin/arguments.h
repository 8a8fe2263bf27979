// Command-line arguments of tarnwell-admin: positional words, "--name value" options and flags.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarnwell::admin {

struct Arguments {
  std::vector<std::string> words;                     // positional, in order
  std::multimap<std::string, std::string> options;    // "--name value" or "--name=value", repeatable
  std::set<std::string> flags;                        // "--name"

  std::optional<std::string> option(const std::string& name) const;  // the last one given
  std::vector<std::string> all(const std::string& name) const;       // every one, in order
  bool flag(const std::string& name) const { return flags.count(name) != 0; }
};

// Splits args by the names a command knows (without the leading "--"); "--" ends the options.
// Returns an error text for an unknown option, a missing value or a value given to a flag.
std::optional<std::string> parse_arguments(const std::vector<std::string>& args,
                                           const std::set<std::string>& valued,
                                           const std::set<std::string>& flag_names, Arguments* out);

}  // namespace tarnwell::admin
