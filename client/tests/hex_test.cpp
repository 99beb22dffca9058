/*
 * Checks that ToHex and FromHex round-trip every byte value, that FromHex refuses odd-length or
 * non-hex text with fixed messages, and that IsHex accepts only lowercase hex of the given length.
 */
#include "nvo_base.h"

#include <gtest/gtest.h>

TEST(Hex, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string hex = ToHex(all);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(FromHex(hex), all);
  EXPECT_EQ(FromHex("ABcd"), "\xab\xcd");
}

TEST(Hex, Refusals) {
  struct Case { const char* text; const char* error; };
  for (const Case& c : {Case{"abc", "hex text of odd length"}, Case{"zz", "not hex text"},
                        Case{"0g", "not hex text"}}) {
    try {
      FromHex(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ENavo& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  EXPECT_TRUE(IsHex("00ff", 4));
  // FromHex reads uppercase digits (as with "ABcd" above), but IsHex refuses them.
  EXPECT_FALSE(IsHex("00FF", 4));
  EXPECT_FALSE(IsHex("00ff", 3));
  EXPECT_FALSE(IsHex("0x", 2));
}
