// The log page: the daily log files in the logs folder, deleting one, clearing all.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/home.h"
#include "web/admin/pages.h"

namespace tarnwell::admin {

namespace {

std::string log_message(std::string_view text) { return message_page("Logs", "logs.shtml", text); }

// A descriptor of the logs folder, closed when it goes.
class LogsFolder {
 public:
  // Opened read-only as a directory. On failure fd_ is negative: files() then returns no names,
  // and page_delete_log fails at its fd() check.
  LogsFolder() : fd_(::open(platform::logs_directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~LogsFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogsFolder(const LogsFolder&) = delete;
  LogsFolder& operator=(const LogsFolder&) = delete;
  int fd() const { return fd_; }

  // The names of the entries that are not folders, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (fd_ < 0) return names;
    // fdopendir takes over the descriptor it is given, and closedir closes it. A duplicate is
    // handed over so fd_ stays open for fstatat here and for the callers' unlinkat.
    int copy = ::dup(fd_);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
      ::close(copy);
      return names;
    }
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW stats a symbolic link itself, so a link is listed even when it points
      // at a folder. Entries whose stat fails are skipped.
      if (::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
      names.push_back(std::move(name));
    }
    ::closedir(dir);
    // Byte-wise order, so upper case sorts before lower case: "Server1" comes before "http1".
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  int fd_;
};

// A plain file name inside the folder: no separator, not "." or "..", no control character.
bool plain_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

const char* kind_of(const std::string& name) {
  // Case-insensitive prefix match. For example "server_a.log" gives "Server" and "HTTP_b.log"
  // gives "Http Server". Any other name gives "Unknown".
  if (strncasecmp(name.c_str(), "Server", 6) == 0) return "Server";
  if (strncasecmp(name.c_str(), "Http", 4) == 0) return "Http Server";
  return "Unknown";
}

}  // namespace

std::string ssi_list_logs(std::string_view) {
  std::string out;
  // The folder's descriptor is closed as soon as the sorted name vector is built; the loop only
  // walks that vector.
  for (const std::string& name : LogsFolder().files()) {
    std::string shown = html_escape(name);
    // The link and the onclick argument both start from url_encode, which leaves only unreserved
    // characters and %XX. The outer escape suits each context: HTML for the href, script escaping
    // for the quoted JavaScript string.
    std::string link = html_escape(url_encode(name));
    out += "<tr>\t\t\t\t\t\t\t\t<td><a href=\"/logs/" + link + "\">\t\t\t\t\t\t\t\t" + shown +
           "</a></td>\t\t\t\t\t\t\t\t<td>" + kind_of(name) +
           "</td>\t\t\t\t\t\t\t\t<td><a href=\"javascript:void(0)\" onclick=\"javascript:return checkconfrim('dellog.html?f=" +
           script_escape(url_encode(name)) + "');\">Remove</a></td>\t\t\t\t</tr>\r\n";
  }
  return out;
}

std::string page_delete_log(const PageRequest& request) {
  std::string name = request.query.text("f");
  LogsFolder folder;
  struct stat st {};
  // plain_name runs first, so a name holding "/" or "..", which could leave the folder, never
  // reaches fstatat. Folders are refused before unlinkat is tried.
  bool ok = plain_name(name) && folder.fd() >= 0 &&
            ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
  return log_message(ok ? "The log was deleted successfully." : "The log was deleted failed.");
}

std::string page_clear_logs(const PageRequest&) {
  LogsFolder folder;
  // Each unlinkat result is ignored, and the same message is returned however many deletions
  // succeeded.
  for (const std::string& name : folder.files()) (void)::unlinkat(folder.fd(), name.c_str(), 0);
  return log_message("All logs was cleared.");
}

}  // namespace tarnwell::admin
