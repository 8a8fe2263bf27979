// FILETIME conversion and Win32 wildcard matching.
#include "platform/files/file_info.h"

#include <limits>
#include <vector>

#include "platform/text.h"

namespace tarnwell::platform::files {

// Anything before 1601 gives 0, and seconds too large to fit give the largest value. Worked:
// seconds 0 becomes 11644473600 s since 1601, and times 10,000,000 that is kFiletimeUnixEpoch;
// nanoseconds then add in whole 100 ns steps, so 250 ns adds 2.
uint64_t to_filetime(int64_t seconds, uint32_t nanoseconds) {
  constexpr int64_t kEpochSeconds = static_cast<int64_t>(kFiletimeUnixEpoch / 10'000'000);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (seconds < -kEpochSeconds) return 0;
  if (seconds > static_cast<int64_t>(kMax / 10'000'000) - kEpochSeconds) return kMax;
  uint64_t since_1601 = static_cast<uint64_t>(seconds + kEpochSeconds);
  // Leaves room for the sub-second part, which stays below 10,000,000 when the nanoseconds are
  // under one second. The largest count that still fits with it is (2^64 - 1 - 9,999,999) /
  // 10,000,000; the next count clamps.
  if (since_1601 > (kMax - 9'999'999) / 10'000'000) return kMax;
  return since_1601 * 10'000'000 + nanoseconds / 100;
}

namespace {

// Tokens use code points above the Unicode range (0x10FFFF), so no decoded pattern character can
// be taken for one.
enum class Token : char32_t {
  kStar = 0x110000,  // any run
  kDosStar,          // any run that does not pass the name's last '.'
  kDosQm,            // one character, or none at a '.' or the end
  kDosDot,           // a '.', or the end of the name
};

}  // namespace

bool wildcard_match(std::string_view pattern_utf8, std::string_view name_utf8) {
  std::u32string pattern;
  std::u32string name;
  if (!utf8_to_utf32(pattern_utf8, &pattern) || !utf8_to_utf32(name_utf8, &name)) return false;
  // A shortcut that skips the table, since both patterns match every name.
  if (pattern == U"*" || pattern == U"*.*") return true;

  std::u32string tokens;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char32_t c = pattern[i];
    char32_t next = i + 1 < pattern.size() ? pattern[i + 1] : 0;
    if (c == U'*') {
      // A '*' directly before a '.' becomes the DOS star. For "*.txt" against "a.b.txt" it may
      // take "a.b" but never the last '.', which the literal '.' must then match.
      tokens.push_back(static_cast<char32_t>(next == U'.' ? Token::kDosStar : Token::kStar));
    } else if (c == U'?') {
      tokens.push_back(static_cast<char32_t>(Token::kDosQm));
    } else if (c == U'.' && (next == 0 || next == U'*' || next == U'?')) {
      tokens.push_back(static_cast<char32_t>(Token::kDosDot));
    } else {
      tokens.push_back(fold_case(c));
    }
  }
  const size_t n = name.size();
  // This is npos when the name has no '.', so nothing bounds the DOS star and it acts as '*'.
  const size_t last_dot = name.rfind(U'.');
  // match[t][i]: tokens from t on match the name from i on; filled from the end.
  std::vector<std::vector<char>> match(tokens.size() + 1, std::vector<char>(n + 1, 0));
  match[tokens.size()][n] = 1;
  for (size_t t = tokens.size(); t-- > 0;) {
    for (size_t i = n + 1; i-- > 0;) {
      const bool more = i < n;
      bool m = false;
      switch (static_cast<Token>(tokens[t])) {
        case Token::kStar:
          m = match[t + 1][i] || (more && match[t][i + 1]);
          break;
        case Token::kDosStar:
          m = match[t + 1][i] || (more && i != last_dot && match[t][i + 1]);
          break;
        case Token::kDosQm:
          m = (more && name[i] != U'.') ? match[t + 1][i + 1] : match[t + 1][i];
          break;
        case Token::kDosDot:
          m = more ? (name[i] == U'.' && match[t + 1][i + 1]) : match[t + 1][i];
          break;
        default:
          m = more && fold_case(name[i]) == tokens[t] && match[t + 1][i + 1];
          break;
      }
      match[t][i] = m;
    }
  }
  return match[0][0] != 0;
}

}  // namespace tarnwell::platform::files
