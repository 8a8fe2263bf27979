// What every file-service handler starts from: the datastore's table and record, the
// connection's mount of it, and the rules they share (path resolution, the read-only rule, the
// traffic counter of the client row).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/files/file_table.h"
#include "server/files/path_resolution.h"
#include "server/files/request_payload.h"
#include "server/protocol/dispatcher.h"

namespace tarnwell::files {

class FileRequest {
 public:
  // For datastore requests only (the context names a datastore).
  explicit FileRequest(server::HandlerContext& context);

  // Null only if another kind of state was installed in the datastore.
  FileTable* table() const { return table_; }
  const PayloadReader& payload() const { return payload_; }
  uint64_t owner() const { return context_.client.connection_id; }

  // IsReadOnly: the datastore is read-only for everyone, or this connection's access is not
  // full (a connection that has not mounted the datastore has no access at all).
  bool read_only() const;
  bool dedicated() const { return record_.dedicated != 0; }

  // ResolvePath for this connection (LinkIncome entries of this datastore included).
  Status resolve(std::u16string_view client_path, std::string* out) const;
  Status resolve_rename_target(std::u16string_view client_path, std::string* out) const;
  // Whether a layer path lies in this user's own folder (always true when not dedicated).
  bool in_own_area(std::string_view layer_path) const;
  Status root(std::shared_ptr<Root>* out) const;

  // Adds bytes read or written to the connection's client row.
  void add_traffic(uint64_t bytes) const;
  // Notes the datastore among those the connection's row has mounted, so that the connection's
  // files here are closed when it ends.
  void note_open() const;

 private:
  PathSettings settings() const;

  server::HandlerContext& context_;
  registry::Datastore& datastore_;
  FileTable* table_;
  PayloadReader payload_;
  DatastoreRecord record_;
  std::u16string root_path_;
  std::u16string user_;
  int32_t access_level_ = 3;
};

}  // namespace tarnwell::files
