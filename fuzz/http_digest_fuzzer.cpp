// Fuzz target: the parser of a digest Authorization header (the text after "Digest ") and of its
// nc parameter.
// Input: the header text.
//
// Beyond the sanitizers: every parameter views the text, a quoted value holds no quote and a
// bare one no separator, parameters written back as a client writes them parse to the same
// values, and an nc is accepted exactly when it is eight hex digits, with their value.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "web/engine/auth.h"

namespace {

using tarnwell::fuzz::expect;

using namespace tarnwell::http;

struct Named {
  const char* name;
  std::string_view DigestParams::*field;
};
constexpr Named kFields[] = {{"username", &DigestParams::username}, {"cnonce", &DigestParams::cnonce},
                             {"response", &DigestParams::response}, {"uri", &DigestParams::uri},
                             {"qop", &DigestParams::qop},           {"nc", &DigestParams::nc},
                             {"nonce", &DigestParams::nonce},       {"algorithm", &DigestParams::algorithm}};

void check_views(const DigestParams& p, std::string_view text) {
  for (const Named& f : kFields) {
    std::string_view value = p.*f.field;
    if (value.empty()) continue;
    expect(value.data() > text.data() && value.data() + value.size() <= text.data() + text.size(),
           "a parameter views the header text");
    const char before = value.data()[-1];
    if (before == '"') {
      expect(value.find('"') == std::string_view::npos, "a quoted value ends at the first quote");
    } else {
      expect(before == '=', "a bare value starts after its '='");
      expect(value.find_first_of(" ,") == std::string_view::npos, "a bare value ends at a blank or comma");
    }
  }
}

// Writes the parameters back the way a client does, and parses them again.
void check_round_trip(const DigestParams& p) {
  std::string header;
  for (const Named& f : kFields) {
    std::string_view value = p.*f.field;
    if (value.empty()) continue;
    if (value.find('"') == std::string_view::npos) {
      header += std::string(f.name) + "=\"" + std::string(value) + "\", ";
    } else if (value.find_first_of(" ,") == std::string_view::npos && value.front() != '"') {
      header += std::string(f.name) + "=" + std::string(value) + ", ";
    } else {
      return;  // no way of writing it that a client has
    }
  }
  const DigestParams again = parse_digest(header);
  for (const Named& f : kFields) expect(again.*f.field == p.*f.field, "parameters written back parse the same");
}

void check_nc(std::string_view text) {
  uint32_t nc = 0;
  const bool ok = parse_nc(text, nc);
  bool hex = text.size() == 8;
  for (char ch : text) hex = hex && std::isxdigit(static_cast<unsigned char>(ch));
  expect(ok == hex, "nc is accepted exactly when it is eight hex digits");
  if (!ok) return;
  char printed[9];
  std::snprintf(printed, sizeof printed, "%08x", static_cast<unsigned>(nc));
  for (size_t i = 0; i < 8; ++i) {
    expect(printed[i] == std::tolower(static_cast<unsigned char>(text[i])), "nc has the value of its digits");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the header's end is caught.
  auto copy = std::make_unique<char[]>(size);
  if (size != 0) std::memcpy(copy.get(), data, size);
  const std::string_view text(copy.get(), size);

  const DigestParams p = parse_digest(text);
  check_views(p, text);
  check_round_trip(p);
  check_nc(p.nc);
  check_nc(text.substr(0, 8));
  return 0;
}
