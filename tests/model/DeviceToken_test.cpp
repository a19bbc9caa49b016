/*
 * Checks that DeviceToken::string writes each byte as two lower-case hex digits, in order, and
 * that an empty token gives an empty string.
 */
#include "model/DeviceToken.h"

#include <gtest/gtest.h>

namespace pulsegram {
namespace {

TEST(DeviceTokenTest, EveryByteBecomesTwoLowerCaseHexDigitsInOrder) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x05, 0xFF}, "05ff"},
      {{0xAB, 0xCD, 0xEF, 0x10}, "abcdef10"},
      {{0x7F, 0x80, 0x09, 0xA0}, "7f8009a0"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceToken{c.bytes}.string(), c.text);

  DeviceToken full;
  for (int i = 0; i < 32; ++i) full.token.push_back(static_cast<std::uint8_t>(i * 8));
  const auto text = full.string();
  EXPECT_EQ(text.size(), 64u);
  // Byte i holds i*8, so the first four bytes 0, 8, 16, 24 give 00081018.
  EXPECT_EQ(text.substr(0, 8), "00081018");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace pulsegram
