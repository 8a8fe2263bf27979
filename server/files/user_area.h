// The connection's own folder on a dedicated datastore, which names it as a sender and as a
// recipient of the inboxes.
#pragma once

#include <string>

#include "platform/text.h"
#include "server/files/file_request.h"

namespace tarnwell::files {

// The name of the folder mount made for this user ("ann", in the store's spelling), in UTF-8
// and UTF-16. False for an anonymous connection and on a datastore that is not dedicated.
inline bool own_folder_name(const FileRequest& request, std::string* utf8, std::u16string* utf16) {
  std::string area;
  if (!request.dedicated() || !request.resolve(u"\\", &area).ok()) return false;
  while (!area.empty() && area.front() == '/') area.erase(area.begin());
  if (area.empty() || area.find('/') != std::string::npos) return false;
  *utf8 = area;
  return platform::utf8_to_utf16(area, utf16);
}

}  // namespace tarnwell::files
