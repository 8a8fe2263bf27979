// VolumeInfo in disk mode (the file system of the datastore root) and in quota mode (the
// user's quota less what his folder holds, the walk kept for a while per connection).
#include "server/files/volume_handlers.h"

#include <cstring>

#include "server/files/file_request.h"
#include "server/registry/datastore.h"

namespace tarnwell::files {
namespace {

namespace request = server::request;
using platform::files::VolumeSpace;
using server::reply_type_for;
using server::wire::store_u32;
using server::wire::store_u64;

struct Figures {
  uint64_t total_units = 0;
  uint64_t free_units = 0;
  uint64_t available_units = 0;
  bool read_only = false;
  bool quota_mode = false;
};

void fill(const Figures& figures, uint8_t* out) {
  std::memset(out, 0, layout::kVolumeInfoReply);
  store_u64(out + 8, figures.total_units);
  store_u64(out + 16, figures.free_units);
  store_u64(out + 24, figures.available_units);
  store_u32(out + 32, kSectorsPerUnit);
  store_u32(out + 36, kBytesPerSector);
  store_u32(out + 44, figures.read_only ? 1 : 0);
  store_u32(out + 48, figures.quota_mode ? 1 : 0);
}

// The quota figures of a user: what is left of the quota (never below nothing) is both free
// and available. A folder that cannot be walked holds nothing.
Figures quota_figures(const FileRequest& file_request, int64_t quota) {
  uint64_t used = 0;
  std::string area;
  std::shared_ptr<Root> root;
  if (file_request.resolve(u"\\", &area).ok() && file_request.root(&root).ok()) {
    if (!root->usage(area, &used).ok()) used = 0;
  }
  const auto limit = static_cast<uint64_t>(quota);
  Figures figures;
  figures.quota_mode = true;
  figures.total_units = limit / kAllocationUnit;
  figures.available_units = used <= limit ? (limit - used) / kAllocationUnit : 0;
  figures.free_units = figures.available_units;
  return figures;
}

}  // namespace

std::optional<server::Message> VolumeInfo(server::HandlerContext& context) {
  const int32_t type = reply_type_for(request::kVolumeInfo);
  FileRequest file_request(context);
  auto mount = context.client.mounts.find(context.datastore->identity());

  if (file_request.dedicated() && mount != context.client.mounts.end() && mount->second.quota > 0) {
    server::VolumeCache& cache = mount->second.volume;
    const auto now = std::chrono::steady_clock::now();
    // The first request always walks, whatever the clock reads.
    if (!cache.computed || now - cache.at > kUsageCacheLifetime) {
      fill(quota_figures(file_request, mount->second.quota), cache.reply.data());
      cache.at = now;
      cache.computed = true;
    }
    server::Message message = server::Message::reply(type, 0, layout::kVolumeInfoReply);
    std::memcpy(message.payload.data(), cache.reply.data(), layout::kVolumeInfoReply);
    return message;
  }

  std::shared_ptr<Root> root;
  VolumeSpace space;
  Status status = file_request.root(&root);
  if (status.ok()) status = root->volume_space(&space);
  if (!status.ok()) return server::Message::reply(type, static_cast<int32_t>(status.code()));
  Figures figures;
  figures.total_units = space.total_bytes / kAllocationUnit;
  figures.free_units = space.free_bytes / kAllocationUnit;
  figures.available_units = space.available_bytes / kAllocationUnit;
  figures.read_only = file_request.read_only();
  server::Message message = server::Message::reply(type, 0, layout::kVolumeInfoReply);
  fill(figures, message.payload.data());
  return message;
}

}  // namespace tarnwell::files
