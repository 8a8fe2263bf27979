// The folder browser of the datastore forms: the server's mount points, then the folders of
// the path given.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "web/admin/pages.h"

namespace tarnwell::admin {

namespace {

// Folders beyond this many are not listed: the page is for picking, not for inventories.
constexpr size_t kMaxFolders = 20000;

// File systems that hold no data a datastore could export.
bool pseudo_file_system(const std::string& type) {
  static const std::set<std::string> kPseudo = {
      "proc",  "sysfs",      "cgroup",  "cgroup2",   "devpts",     "mqueue",      "securityfs",
      "debugfs", "tracefs",  "pstore",  "bpf",       "configfs",   "fusectl",     "hugetlbfs",
      "autofs", "binfmt_misc", "efivarfs", "nsfs",   "rpc_pipefs", "selinuxfs",   "devtmpfs"};
  return kPseudo.count(type) > 0;
}

// /proc/self/mounts writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_path(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
        text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> mount_points() {
  std::set<std::string> points{"/"};
  std::ifstream mounts("/proc/self/mounts");
  std::string device, path, type, rest;
  while (mounts >> device >> path >> type && std::getline(mounts, rest)) {
    if (!pseudo_file_system(type)) points.insert(unescape_mount_path(path));
  }
  return {points.begin(), points.end()};
}

// The path made absolute and lexically clean: no ".", "..", empty or trailing components.
std::string clean_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string link(const std::string& target, const std::string& text) {
  return "<a href=\"javascript:void(0)\" onclick=\"javascript:gopath('" + script_escape(target) + "');\">" +
         html_escape(text) + "</a>";
}

// The folders inside path (symbolic links to folders count), sorted; nullopt when it cannot be
// listed.
std::optional<std::vector<std::string>> folders_in(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
    if (names.size() == kMaxFolders) break;
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string page_browse(const PageRequest& request) {
  // The picked path goes to the parent page as text (never as markup), and into the next
  // request URL-encoded, so that any folder name survives both.
  std::string out = std::string(kHtmlHeader) +
                    "<html><head><link href=\"assets/uniform/css/uniform.default.css\" rel=\"stylesheet\" />"
                    "<script language=\"javascript\">function gopath(obj){"
                    "var shown=parent.document.getElementById(\"curPath\");if(shown)shown.textContent=obj;"
                    "window.location=\"browse.html?path=\"+encodeURIComponent(obj);}</script></head><body>";
  for (const std::string& point : mount_points()) out += link(point, point) + "&nbsp;|&nbsp;";
  out += "</br></br>";
  if (auto path = request.query.get("path"); path && !path->empty()) {
    std::string current = clean_path(*path);
    if (auto names = folders_in(current)) {
      if (current != "/") out += link(parent_of(current), "..") + "</br>";
      for (const std::string& name : *names) {
        out += link(current == "/" ? "/" + name : current + "/" + name, name) + "</br>";
      }
    }
  }
  out += "</body></html>";
  return out;
}

}  // namespace tarnwell::admin
