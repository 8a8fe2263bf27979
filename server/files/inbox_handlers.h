// CopyToInbox and LinkToInbox: passing files between the users of a dedicated datastore,
// through the "income" folder (copies) and the "LinkIncome" folder (links) below each
// recipient's own folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/status.h"
#include "server/protocol/dispatcher.h"

namespace tarnwell::files {

namespace layout {
inline constexpr size_t kInboxSourceBytes = 512;  // 256 units, NUL-terminated inside
inline constexpr size_t kInboxRecipient = 512;    // the recipient's name, NUL-terminated
}  // namespace layout

// The inbox folders below a recipient's folder.
inline constexpr char kIncomeFolder[] = "income";
inline constexpr char kLinkIncomeFolder[] = "LinkIncome";

// A recipient's name as one folder name below the datastore root. A name that would make a
// path or that no Windows folder could carry (empty, ".", "..", separators, control
// characters, the characters <>:"|?*, malformed UTF-16) gives 123.
platform::files::Status recipient_folder(std::u16string_view name, std::string* utf8);

std::optional<server::Message> CopyToInbox(server::HandlerContext& context);
std::optional<server::Message> LinkToInbox(server::HandlerContext& context);

}  // namespace tarnwell::files
