// UTF-16/UTF-8 conversion and case-insensitive comparison.
#include "platform/text.h"

#include <gtest/gtest.h>

namespace tarnwell::platform {
namespace {

// Checks round trips between UTF-16 and UTF-8 across the planes, the rejection of malformed input
// in both directions, and case-insensitive comparison, prefix and search on both string types. The
// samples reach U+10FFFF, and for each one utf16_length of the UTF-8 must equal the UTF-16 unit
// count. That count is 2 for a character written as a surrogate pair.
TEST(PlatformText, RoundTripsEveryPlane) {
  const std::u16string samples[] = {
      u"",          u"plain.txt", u"Gr\u00fc\u00dfe", u"\u65e5\u672c", u"emoji \U0001F600 end",
      u"\U0010FFFF"};
  for (const auto& sample : samples) {
    std::string utf8;
    ASSERT_TRUE(utf16_to_utf8(sample, &utf8));
    std::u16string back;
    ASSERT_TRUE(utf8_to_utf16(utf8, &back));
    EXPECT_EQ(back, sample);
    // The emoji sample counts its surrogate pair as two units, so this gives 11 for "emoji
    // \U0001F600 end".
    EXPECT_EQ(utf16_length(utf8), sample.size());
  }
  std::string utf8;
  ASSERT_TRUE(utf16_to_utf8(u"\U0001F600", &utf8));
  EXPECT_EQ(utf8, "\xF0\x9F\x98\x80");
}

TEST(PlatformText, RefusesMalformedInput) {
  // A lone high surrogate, a lone low surrogate, and a high surrogate followed by an ordinary
  // character.
  const std::u16string bad16[] = {std::u16string(1, char16_t(0xD800)),
                                  std::u16string(1, char16_t(0xDC00)),
                                  std::u16string{char16_t(0xD800), u'a'}};
  for (const auto& bad : bad16) {
    std::string out;
    EXPECT_FALSE(utf16_to_utf8(bad, &out));
  }
  const std::string bad8[] = {
      "\x80",     "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xE6\x97", "a\xFF",    "\xC3"};
  // Each sequence must be refused by both the converter and the validator, yet utf16_length still
  // counts at least one unit for it.
  for (const auto& bad : bad8) {
    std::u16string out;
    EXPECT_FALSE(utf8_to_utf16(bad, &out)) << testing::PrintToString(bad);
    EXPECT_FALSE(is_valid_utf8(bad));
    EXPECT_GE(utf16_length(bad), 1u);
  }
}

TEST(PlatformText, ComparesIgnoringCase) {
  EXPECT_TRUE(iequals(u"LinkIncome", u"LINKINCOME"));
  EXPECT_TRUE(iequals(u"\u00c4RGER", u"\u00e4rger"));
  EXPECT_TRUE(iequals(u"\u0416\u0401", u"\u0436\u0451"));
  EXPECT_TRUE(iequals(u"\u0100\u0139", u"\u0101\u013a"));
  EXPECT_FALSE(iequals(u"a", u"ab"));
  EXPECT_FALSE(iequals(u"\u00d7", u"\u00f7"));  // multiplication and division signs differ
  EXPECT_TRUE(iequals(std::string("Server-01.LOG"), std::string("server-01.log")));
  EXPECT_TRUE(iequals(std::string("\xC3\x84"), std::string("\xC3\xA4")));
  EXPECT_FALSE(iequals(std::string("\xC3\x84"), std::string("\xC3\xA5")));
  EXPECT_TRUE(istarts_with(u"linkincome\\bob", u"LinkIncome"));
  EXPECT_FALSE(istarts_with(u"Link", u"LinkIncome"));
  // "D:\share\ann\" is 13 UTF-16 units, so the match starts at index 13.
  EXPECT_EQ(ifind(u"D:\\share\\ann\\LINKINCOME\\bob", u"LinkIncome"), 13u);
  // A needle longer than the text gives npos.
  EXPECT_EQ(ifind(u"abc", u"abcd"), std::u16string_view::npos);
}

}  // namespace
}  // namespace tarnwell::platform
