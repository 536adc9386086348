#include "frame/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace aim {
namespace {

using namespace std::string_view_literals;

TEST(IsValidUtf8, AcceptsShortestFormsOnly) {
  static const struct {
    std::string_view text;
    bool isValid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\0"sv, true},
      {"\xc3\xa9", true},           // é
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x8e\xa4", true},   // 🎤
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xef\xbf\xbe", true},       // U+FFFE, a noncharacter but valid
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},          // cut short
      {"\x80", false},              // lone continuation
      {"\xc0\xaf", false},          // overlong '/'
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xf0\x80\x80\xaf", false},  // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},  // no such lead byte
      {"\xff", false},
      {"\xc3\x28", false},  // bad continuation
      // Past runs of ASCII, which are read eight bytes at a time.
      {"0123456789abcdef\xc3\xa9 and more text", true},
      {"01234567\x80", false},
      {"0123456789abcde\xc3", false},
      {"0123456789abcdef\xed\xa0\x80 and more text", false},
      {"\xc3\xa9 12345678 \xe2\x82\xac 12345678\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(isValidUtf8(c.text), c.isValid);
  }
}

TEST(ComposeCanonically, ComposesAndRefusesMalformedText) {
  EXPECT_EQ(composeCanonically("cafe\u0301"), "caf\u00e9");
  EXPECT_EQ(composeCanonically("\u212b"), "\u00c5");  // the angstrom sign is Å
  EXPECT_EQ(composeCanonically("com.example.App"), "com.example.App");
  EXPECT_EQ(composeCanonically("a\u0323\u0307"), "\u1ea1\u0307");  // marks in canonical order
  EXPECT_EQ(composeCanonically("\xff"), std::nullopt);
}

TEST(IsSameText, IsCanonicalEquivalence) {
  EXPECT_TRUE(isSameText("cafe\u0301", "caf\u00e9"));
  EXPECT_TRUE(isSameText("a\u0307\u0323", "a\u0323\u0307"));
  EXPECT_FALSE(isSameText("cafe", "caf\u00e9"));
  EXPECT_FALSE(isSameText("\xff", "\xfe"));
  EXPECT_FALSE(isSameText("A", "a"));
}

}  // namespace
}  // namespace aim
