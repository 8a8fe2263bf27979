// The shared start of every file-service handler.
#include "server/files/file_request.h"

#include <algorithm>

#include "server/registry/address_entry.h"
#include "server/registry/file_server.h"

namespace tarnwell::files {

FileRequest::FileRequest(server::HandlerContext& context)
    : context_(context),
      datastore_(*context.datastore),
      table_(FileTable::of(*context.datastore)),
      payload_(context.request.payload),
      record_(context.datastore->record()) {
  root_path_.assign(record_.path, std::find(std::begin(record_.path), std::end(record_.path), u'\0'));
  // A login name counts only once its response has succeeded.
  if (context.client.user_proven) user_ = context.client.user_name;
  if (auto it = context.client.mounts.find(datastore_.identity()); it != context.client.mounts.end()) {
    access_level_ = it->second.access_level;
    // Mount made the user's folder under the store's spelling of the name ("ALICE" logs in,
    // "alice" is the folder): the mount root says which it is.
    std::u16string prefix = root_path_;
    if (prefix.empty() || prefix.back() != u'\\') prefix += u'\\';
    const std::u16string& mount_root = it->second.mount_root;
    if (mount_root.size() >= prefix.size() && mount_root.compare(0, prefix.size(), prefix) == 0) {
      user_ = mount_root.substr(prefix.size());
    }
  }
}

bool FileRequest::read_only() const { return (record_.options & 1) != 0 || access_level_ != 0; }

PathSettings FileRequest::settings() const {
  PathSettings settings;
  settings.root = root_path_;
  settings.dedicated = dedicated();
  settings.user = user_;
  return settings;
}

Status FileRequest::resolve(std::u16string_view client_path, std::string* out) const {
  LinkLookup links;
  if (table_ != nullptr) {
    links = [this](std::u16string_view sender, std::u16string_view name) {
      return table_->find_link_source(sender, user_, name);
    };
  }
  return resolve_path(settings(), client_path, links, out);
}

Status FileRequest::resolve_rename_target(std::u16string_view client_path, std::string* out) const {
  return files::resolve_rename_target(settings(), client_path, out);
}

bool FileRequest::in_own_area(std::string_view layer_path) const {
  if (!dedicated()) return true;
  std::string own;
  // resolve_path of the user's folder itself: "/user".
  if (!resolve_path(settings(), u"\\", nullptr, &own).ok()) return false;
  own = own.substr(1) + "/";  // open files' paths carry no leading separator
  while (!layer_path.empty() && layer_path.front() == '/') layer_path.remove_prefix(1);
  return layer_path.size() > own.size() && layer_path.compare(0, own.size(), own) == 0;
}

Status FileRequest::root(std::shared_ptr<Root>* out) const {
  if (table_ == nullptr) return Status(platform::files::win32::kGenFailure);
  return table_->root(out);
}

void FileRequest::add_traffic(uint64_t bytes) const {
  if (auto row = std::static_pointer_cast<registry::AddressEntry>(context_.client.client_row)) {
    row->add_traffic(bytes);
  }
}

void FileRequest::note_open() const {
  auto row = std::static_pointer_cast<registry::AddressEntry>(context_.client.client_row);
  if (!row || context_.server == nullptr) return;
  if (auto listed = context_.server->find_datastore(datastore_.identity())) (void)row->note_mount(listed);
}

}  // namespace tarnwell::files
