// Client paths to layer paths beneath a datastore root.
#include "server/files/path_resolution.h"

#include "platform/text.h"

namespace tarnwell::files {
namespace {

namespace win32 = platform::files::win32;
using platform::files::kMaxFullPath;

// A user name that can stand as one folder name below the root.
bool usable_folder_name(std::u16string_view user, std::string* utf8) {
  if (user.empty() || user == u"." || user == u"..") return false;
  for (char16_t c : user) {
    if (c < 0x20 || c == u'\\' || c == u'/' || c == 0x7f) return false;
  }
  return platform::utf16_to_utf8(user, utf8);
}

}  // namespace

Status split_client_path(std::u16string_view client, bool slash_is_separator,
                         std::vector<std::string>* parts) {
  parts->clear();
  std::string path;
  if (Status status = platform::files::from_client_path(client, slash_is_separator, &path); !status.ok()) {
    return status;
  }
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Above the start lies the root or another user's folder: never reachable.
      if (parts->empty()) return Status(win32::kAccessDenied);
      parts->pop_back();
      continue;
    }
    parts->emplace_back(part);
  }
  return Status();
}

std::string join_components(const std::vector<std::string>& parts, size_t first) {
  std::string path;
  for (size_t i = first; i < parts.size(); ++i) {
    path.push_back('/');
    path += parts[i];
  }
  return path.empty() ? std::string("/") : path;
}

Status resolve_path(const PathSettings& settings, std::u16string_view client, const LinkLookup& links,
                    std::string* out) {
  out->clear();
  // The full path as the client's system would build it: root, "\" and the user, client path.
  const size_t length =
      settings.root.size() + (settings.dedicated ? 1 + settings.user.size() : 0) + client.size();
  if (length > kMaxFullPath) return Status(win32::kFilenameExcedRange);

  std::string user;
  if (settings.dedicated && !usable_folder_name(settings.user, &user)) {
    return Status(win32::kAccessDenied);
  }
  std::vector<std::string> parts;
  if (Status status = split_client_path(client, true, &parts); !status.ok()) return status;

  // "\LinkIncome\S\N..." names a file that S linked to this user. Only the client path is
  // looked at: a root or a user name that happens to contain the word redirects nothing.
  if (parts.size() >= 3 && links && platform::iequals(std::string_view(parts[0]), std::string_view("LinkIncome"))) {
    std::u16string sender;
    std::u16string name;
    if (platform::utf8_to_utf16(parts[1], &sender) && platform::utf8_to_utf16(parts[2], &name)) {
      if (std::optional<std::string> source = links(sender, name)) {
        *out = *source;
        if (parts.size() > 3) {
          if (out->empty() || out->back() != '/') out->push_back('/');
          *out += join_components(parts, 3).substr(1);
        }
        return Status();
      }
    }
  }

  *out = settings.dedicated ? "/" + user : std::string();
  *out += join_components(parts);
  if (settings.dedicated && out->size() > 1 && out->back() == '/') out->pop_back();
  return Status();
}

Status resolve_rename_target(const PathSettings& settings, std::u16string_view client, std::string* out) {
  out->clear();
  if (settings.root.size() + client.size() > kMaxFullPath) return Status(win32::kFilenameExcedRange);
  std::vector<std::string> parts;
  if (Status status = split_client_path(client, false, &parts); !status.ok()) return status;
  if (settings.dedicated) {
    // Exactly the folder resolve_path puts this user's files in, and something inside it.
    std::string user;
    if (!usable_folder_name(settings.user, &user) || parts.size() < 2 || parts[0] != user) {
      return Status(win32::kAccessDenied);
    }
  }
  *out = join_components(parts);
  return Status();
}

}  // namespace tarnwell::files
