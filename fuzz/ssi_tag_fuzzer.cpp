// Fuzz target: the parser of one SSI tag and of the arguments of its include and exec
// directives.
// Input: the text of a tag; the target wraps it as the page copier collects a tag ("<!--#",
// the text, "--", at most the copier's 510 characters) and also hands it whole to the include
// and exec argument parsers, which a longer text reaches too.
//
// Beyond the sanitizers: the arguments view the tag and carry no blanks at either end; an
// include or exec argument is accepted only in one of its quoted forms and decodes to no more
// than it holds; an accepted command is non-empty, NUL-free and fits the command buffer; and a
// plain quoted name or command comes back unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "web/engine/ssi_tag.h"

namespace {

using tarnwell::fuzz::expect;

using namespace tarnwell::http;

constexpr size_t kLongestTag = 510;
constexpr size_t kCommandSize = 512;

bool blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

void check_tag(std::string_view text) {
  std::string collected = "<!--#" + std::string(text.substr(0, kLongestTag - 7)) + "--";
  // An exact-size copy, so that a read past the tag's end is caught.
  auto tag_copy = std::make_unique<char[]>(collected.size());
  std::memcpy(tag_copy.get(), collected.data(), collected.size());
  const std::string_view tag(tag_copy.get(), collected.size());

  const SsiTag parsed = parse_ssi_tag(tag);
  if (parsed.directive == SsiDirective::kUnknown) {
    expect(parsed.args.empty(), "an unknown directive has no arguments");
    return;
  }
  if (parsed.args.empty()) return;
  expect(parsed.args.data() >= tag.data() + 5 && parsed.args.data() + parsed.args.size() <= tag.data() + tag.size() - 2,
         "the arguments view the tag's text");
  expect(!blank(parsed.args.front()) && !blank(parsed.args.back()), "the arguments carry no blanks at either end");
  expect(parsed.directive != SsiDirective::kElse && parsed.directive != SsiDirective::kEndif,
         "else and endif stand alone");
}

void check_include(std::string_view args) {
  const std::optional<SsiInclude> include = parse_ssi_include(args);
  if (!include) return;
  static constexpr std::string_view kOpenings[] = {"file=\"", "virtual=\"", "\""};  // by SsiIncludeBase
  const std::string_view opening = kOpenings[static_cast<int>(include->base)];
  expect(args.substr(0, opening.size()) == opening, "an include names its form");
  const size_t closing = args.find('"', opening.size());
  expect(closing != std::string_view::npos, "an accepted include has its closing quote");
  const std::string_view encoded = args.substr(opening.size(), closing - opening.size());
  expect(include->name.size() <= encoded.size(), "a name decodes to no more than it holds");
  if (encoded.find('%') == std::string_view::npos) expect(include->name == encoded, "a plain name comes back");
}

void check_exec(std::string_view args) {
  std::string command = "left over";
  const SsiExecParse result = parse_ssi_exec(args, &command);
  const bool quoted = args.size() > 1 && args[0] == '"' && args.find('"', 1) != std::string_view::npos;
  expect((result == SsiExecParse::kBadSyntax) == !quoted, "a command is taken only in quotes");
  if (result != SsiExecParse::kOk) return;
  const std::string_view encoded = args.substr(1, args.find('"', 1) - 1);
  expect(!command.empty() && command.size() < kCommandSize && command.find('\0') == std::string::npos,
         "an accepted command is non-empty, NUL-free and fits its buffer");
  expect(command.size() <= encoded.size(), "a command decodes to no more than it holds");
  if (encoded.find('%') == std::string_view::npos) expect(command == encoded, "a plain command comes back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto copy = std::make_unique<char[]>(size);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);

  check_tag(text);
  check_include(text);
  check_exec(text);
  return 0;
}
