// Client paths to layer paths beneath a datastore root: the per-user folder of a dedicated
// datastore, slash conversion, the "LinkIncome" redirection, and the confinement of every path
// to the area its user may reach.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/files.h"

namespace tarnwell::files {

using platform::files::Status;

// What resolution reads of the datastore and the connection.
struct PathSettings {
  std::u16string_view root;  // the datastore's root path as recorded (counts towards 259)
  bool dedicated = false;    // every user works in a folder named after him below the root
  std::u16string_view user;  // the connection's (proven) user name; empty = anonymous
};

// Finds the source (a layer path) of the file that `sender` linked to the connection's user
// under `name`; none when there is no such link (or it went stale).
using LinkLookup =
    std::function<std::optional<std::string>(std::u16string_view sender, std::u16string_view name)>;

// The first component of a client path that names a user's link inbox.
inline constexpr char16_t kLinkIncome[] = u"LinkIncome";

// Splits a client path ("\" separators, and "/" too unless `slash_is_separator` is false) into
// its components, dropping empty and "." ones and taking ".." back lexically, as Windows does.
// A ".." that would climb above the start gives 5; a NUL, a "/" where it is no separator, or
// malformed UTF-16 gives 123.
Status split_client_path(std::u16string_view client, bool slash_is_separator,
                         std::vector<std::string>* parts);

// ResolvePath: the layer path ("/" + components beneath the root) of a client path. On a
// dedicated datastore the path lies in the user's folder, which it cannot leave (5; also for
// an anonymous user or a name that is no folder name). A full path (root, user folder, client
// path as received) longer than 259 units gives 206. "\LinkIncome\S\N[\rest]" is redirected to
// the source of the file that S linked to this user as N, when there is one.
Status resolve_path(const PathSettings& settings, std::u16string_view client, const LinkLookup& links,
                    std::string* out);

// The layer path of a rename target: the client path joined to the datastore root as it is
// (no user folder, no redirection; "/" gives 123). On a dedicated datastore the target must lie
// inside the user's own folder (5), so that one user cannot overwrite another's files.
Status resolve_rename_target(const PathSettings& settings, std::u16string_view client, std::string* out);

// The layer path of components.
std::string join_components(const std::vector<std::string>& parts, size_t first = 0);

}  // namespace tarnwell::files
