/*
 * Checks the text parsers and FloatText against tables of accepted inputs with their values,
 * followed by inputs that must fail. The cases concentrate on the edges: empty text, signs,
 * prefixes, and the last value inside and first value outside the 64-bit limits. The loops add the
 * input to the failure message, so a new row needs no further code.
 */
#include "internal/config/syntax.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(ParseIntTextTest, Forms) {
  struct {
    const char* text;
    int64_t want;
  } ok[] = {{"", 0},
            {"42", 42},
            {"-42", -42},
            {"+7", 7},
            {"0x1F", 31},
            {"0X1f", 31},
            {"0o17", 15},
            {"017", 15},
            {"0b101", 5},
            {"0B101", 5},
            {"1_000_000", 1000000},
            {"0x_1f", 31},
            {"0", 0},
            {"-9223372036854775808", INT64_MIN},
            {"9223372036854775807", INT64_MAX}};
  for (const auto& c : ok) {
    auto got = ParseIntText(c.text);
    // Stops the test on a failed parse, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // "08" fails as octal, " 1" because spaces are not skipped, and 9223372036854775808 because it
  // fits only with a minus sign.
  for (const char* bad : {"x", "1.5", "08", "1__0", "_1", "1_", "0x", "9223372036854775808", "--1", " 1", "1e3"}) {
    EXPECT_FALSE(ParseIntText(bad)) << bad;
  }
}

TEST(ParseUintTextTest, NoSign) {
  EXPECT_EQ(ParseUintText("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUintText(""), 0u);
  EXPECT_FALSE(ParseUintText("-1"));
  EXPECT_FALSE(ParseUintText("+1"));
  EXPECT_FALSE(ParseUintText("18446744073709551616"));
}

TEST(ParseBoolTextTest, Forms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true) << t;
  for (const char* f : {"", "0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBoolText(f), false) << f;
  // Only the listed letter cases count, so "tRUE" is refused, and so are yes, no and on.
  for (const char* bad : {"yes", "no", "on", "tRUE", "2"}) EXPECT_FALSE(ParseBoolText(bad)) << bad;
}

TEST(ParseDurationTextTest, Forms) {
  constexpr int64_t kSecond = 1000000000;
  struct {
    const char* text;
    int64_t want;
  } ok[] = {{"0", 0},
            {"-0", 0},
            {"90s", 90 * kSecond},
            {"1h30m", 5400 * kSecond},
            {"1.5h", 5400 * kSecond},
            {"300ms", 300000000},
            {"-1h", -3600 * kSecond},
            {"+2m", 120 * kSecond},
            {"1us", 1000},
            {"1\xC2\xB5s", 1000},
            {"1\xCE\xBCs", 1000},
            {"7ns", 7},
            {".5s", kSecond / 2},
            {"5.s", 5 * kSecond},
            {"1h2m3s4ms5us6ns", 3723004005006},
            {"2562047h47m16.854775807s", INT64_MAX},
            {"-2562047h47m16.854775808s", INT64_MIN}};
  for (const auto& c : ok) {
    auto got = ParseDurationText(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // "1.s." fails on the dot left over after the unit, and 2562047h47m16.854775808s is one
  // nanosecond past INT64_MAX.
  for (const char* bad : {"", "90", "s", "1x", "1.s.", ".s", "-", "1h-2m", "2562047h47m16.854775808s", "9999999999h"}) {
    EXPECT_FALSE(ParseDurationText(bad)) << bad;
  }
}

TEST(FloatTextTest, ShortestWithoutExponent) {
  EXPECT_EQ(FloatText(1.5), "1.5");
  EXPECT_EQ(FloatText(-0.25), "-0.25");
  // The shortest general notation would be 1e+20; the fixed form writes the zeros out.
  EXPECT_EQ(FloatText(1e20), "100000000000000000000");
  EXPECT_EQ(FloatText(3.0), "3");
  EXPECT_EQ(FloatText(1e-7), "0.0000001");
}

}  // namespace
}  // namespace config
