// VolumeInfo: the size and free space a client shows for its mounted datastore, from the disk,
// or on a dedicated datastore with a user quota from the quota and the user's usage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/protocol/dispatcher.h"

namespace tarnwell::files {

namespace layout {
inline constexpr size_t kVolumeInfoReply = 56;
}  // namespace layout

// Figures are counted in allocation units of 8 sectors of 512 bytes.
inline constexpr uint32_t kSectorsPerUnit = 8;
inline constexpr uint32_t kBytesPerSector = 512;
inline constexpr uint64_t kAllocationUnit = kSectorsPerUnit * kBytesPerSector;

// How long a connection's quota figures are reused before the user's folder is walked again.
inline constexpr std::chrono::seconds kUsageCacheLifetime{60};

std::optional<server::Message> VolumeInfo(server::HandlerContext& context);

}  // namespace tarnwell::files
