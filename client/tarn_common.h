// What the tarn subcommands share: error messages and remote path spelling.
#pragma once

#include <cstdio>
#include <string>

#include "client/client.h"
#include "client/utf16.h"

namespace tarnwell::client {

// "tarn: WHAT: WHY" on standard error; the exit code of a failed command.
inline int fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "tarn: %s: %s\n", what.c_str(), why.c_str());
  return 1;
}

template <typename T>
int fail(const std::string& what, const Result<T>& result) {
  return fail(what, result.error.empty() ? describe_status(result.status) : result.error);
}

// "dir/a.txt" and "\dir\a.txt" name the same remote path.
inline std::u16string remote_path(const std::string& text) {
  std::u16string path = utf8_to_utf16(text);
  for (char16_t& c : path) {
    if (c == u'/') c = u'\\';
  }
  if (path.empty() || path.front() != u'\\') path.insert(path.begin(), u'\\');
  return path;
}

}  // namespace tarnwell::client
