// The parsing of one SSI tag and of its include and exec arguments, apart from the page copier
// that carries the tags out, so that the parsing alone can be fuzzed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::http {

enum class SsiDirective { kInclude, kIf, kElif, kElse, kEndif, kCall, kExec, kUnknown };

struct SsiTag {
  SsiDirective directive = SsiDirective::kUnknown;
  std::string_view args;  // what follows the directive's name, blanks skipped; a view of the tag
};

// A whole tag as the page copier collects it: "<!--#", the text, "--" (the closing '>' is not
// part of it), at least seven characters. Blanks before the dashes are dropped; include, if,
// elif, call and exec need a blank after their name, else and endif stand alone.
[[nodiscard]] SsiTag parse_ssi_tag(std::string_view tag);

enum class SsiIncludeBase {
  kPageFolder,  // file="name": beside the page
  kRoot,        // virtual="name": below the document root
  kAsGiven,     // "name": the name as it stands
};

struct SsiInclude {
  SsiIncludeBase base = SsiIncludeBase::kAsGiven;
  std::string name;  // %XX decoded; may hold a NUL, which the caller refuses
};

// The arguments of an include directive; nothing when they have none of the three forms or no
// closing quote.
[[nodiscard]] std::optional<SsiInclude> parse_ssi_include(std::string_view args);

enum class SsiExecParse {
  kOk,
  kBadSyntax,   // not a quoted command
  kBadCommand,  // empty once decoded, too long for the command buffer, or holding a NUL
};

// The arguments of an exec directive: "\"command\"", the command %XX decoded into *command.
[[nodiscard]] SsiExecParse parse_ssi_exec(std::string_view args, std::string* command);

}  // namespace tarnwell::http
