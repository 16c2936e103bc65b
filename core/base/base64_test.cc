/*
 * Checks both Base64 variants through their public functions. Round trips run over each possible
 * tail length, then over bytes that reach the two symbols in which the alphabets differ. Rejected
 * texts are compared by their full error message, which pins the kind, the offset and the order of
 * the decoder's checks at once.
 */
#include "core/base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tevra::base {
namespace {

TEST(Base64, EncodesWithAndWithoutPadding) {
  struct Case {
    std::string input;
    std::string padded;
    std::string bare;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base64_encode(c.input), c.padded);
    EXPECT_EQ(base64_encode(c.input, false), c.bare);
    // These inputs yield letters and digits alone, so both alphabets must give the same text.
    EXPECT_EQ(base64url_encode(c.input, true), c.padded);
    EXPECT_EQ(base64url_encode(c.input), c.bare);
    EXPECT_EQ(base64_decode(c.padded), c.input);
    EXPECT_EQ(base64_decode(c.bare, Base64Padding::kForbidden), c.input);
    // Relies on the default for Base64url, optional padding, which takes the bare and the padded
    // form alike.
    EXPECT_EQ(base64url_decode(c.bare), c.input);
    EXPECT_EQ(base64url_decode(c.padded), c.input);
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // The 24 bits split into 62, 63, 62, 63, which hits both differing symbols twice.
  const std::string bytes = "\xFB\xFF\xBF";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), bytes);
  EXPECT_EQ(base64url_decode("-_-_"), bytes);
  EXPECT_FALSE(base64_decode("-_-_").has_value());
  EXPECT_FALSE(base64url_decode("+/+/").has_value());

  // All byte values, zero included; 256 leaves a remainder of one after groups of three, so the
  // tail path runs too.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
  EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
  const std::uint8_t raw[] = {0xFB, 0xFF, 0xBF};
  // The explicit span selects the overload for raw bytes instead of the one for text.
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(raw)), "+/+/");
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    std::string text;
    Base64Padding padding;
    std::string error;
  };
  const Case cases[] = {
      {"Zg", Base64Padding::kRequired, "invalid padding"},
      {"Zg=", Base64Padding::kRequired, "invalid padding"},
      {"Zg===", Base64Padding::kOptional, "invalid padding"},
      {"Zm9v=", Base64Padding::kRequired, "invalid padding"},
      {"====", Base64Padding::kRequired, "invalid padding"},
      {"Zg==", Base64Padding::kForbidden, "invalid byte 0x3d at offset 2"},
      {"Z", Base64Padding::kOptional, "invalid length"},
      {"Zm9vY", Base64Padding::kOptional, "invalid length"},
      {"Zg=A", Base64Padding::kOptional, "invalid byte 0x3d at offset 2"},
      {"Zm 9v", Base64Padding::kOptional, "invalid byte 0x20 at offset 2"},
      {"Zm9v\n", Base64Padding::kOptional, "invalid byte 0x0a at offset 4"},
      {"Zm9\xC3\xA9", Base64Padding::kOptional, "invalid byte 0xc3 at offset 3"},
      // "Zh" carries bits after the one byte it holds; only "Zg" is canonical.
      {"Zh==", Base64Padding::kRequired, "non-zero trailing bits at offset 1"},
      {"Zm9=", Base64Padding::kRequired, "non-zero trailing bits at offset 2"},
  };
  for (const auto& c : cases) {
    // Prints the text escaped, since some cases hold a newline or bytes that are not ASCII.
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto got = base64_decode(c.text, c.padding);
    // Must stop the test here: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace tevra::base
