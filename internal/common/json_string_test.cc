/*
 * Runs one table of inputs and expected encodings through both JSON string writers, so that the
 * plain and the block-wise encoder are held to identical output. AppendJsonString is checked on
 * each input as it stands; WriteJsonStringReadingAhead gets the same input behind a growing run of
 * plain bytes. A separate test covers appending to a string that already holds text.
 */
#include "internal/common/json_string.h"

#include <gtest/gtest.h>

namespace common {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string want;  // without the surrounding quotes
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of its raw bytes, some of which are not valid UTF-8.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every printable ASCII byte, in order, and its encoding.
Case EveryPrintableAscii() {
  Case c{"EveryPrintableAscii", "", ""};
  // The range ends with 0x7F, which the encoder copies unescaped although it is a control byte.
  // That makes 96 input bytes, exactly six 16-byte blocks when nothing precedes them.
  for (int b = 0x20; b < 0x80; ++b) {
    c.input += char(b);
    switch (b) {
      case '"': c.want += "\\\""; break;
      case '\\': c.want += "\\\\"; break;
      case '<': c.want += "\\u003c"; break;
      case '>': c.want += "\\u003e"; break;
      case '&': c.want += "\\u0026"; break;
      default: c.want += char(b);
    }
  }
  return c;
}

class JsonStringTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonStringTest, EscapesExactly) {
  std::string out;
  AppendJsonString(out, GetParam().input);
  EXPECT_EQ(out, "\"" + GetParam().want + "\"");
}

// The block-wise encoder, with the case at every offset in a 16-byte block
// and bytes past the text that would be escaped if they were counted.
TEST_P(JsonStringTest, ReadingAheadWritesTheSame) {
  for (size_t lead = 0; lead <= 17; ++lead) {
    const std::string text = std::string(lead, 'x') + GetParam().input;
    const std::string buffer = text + std::string(kJsonReadAhead, '"');
    // Exactly the room promised, so that a sanitizer sees a store past it.
    std::string out(MaxJsonStringSize(text.size()), '\0');
    // The view ends at the text while the quotes after it stay readable, as the function's
    // precondition demands; a quote counted by mistake would show up as an extra escape.
    char* end = WriteJsonStringReadingAhead(out.data(), std::string_view(buffer).substr(0, text.size()));
    EXPECT_EQ(std::string(out.data(), end), "\"" + std::string(lead, 'x') + GetParam().want + "\"") << lead;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonStringTest,
    ::testing::Values(Case{"Empty", "", ""}, Case{"PlainAscii", "hello /=' world~\x7f", "hello /=' world~\x7f"},
                      Case{"ShortEscapes", "a\nb\tc\rd\"e\\f", "a\\nb\\tc\\rd\\\"e\\\\f"},
                      Case{"OtherControls", std::string("\x00\x08\x0c\x1b\x1f", 5),
                           "\\u0000\\u0008\\u000c\\u001b\\u001f"},
                      Case{"HtmlSafe", "<a&b>", "\\u003ca\\u0026b\\u003e"}, EveryPrintableAscii(),
                      Case{"LineSeparators", "x\xE2\x80\xA8y\xE2\x80\xA9z", "x\\u2028y\\u2029z"},
                      Case{"ValidMultiByteKept", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD",
                           "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
                      Case{"LoneInvalidByte",
                           "a\xFF"
                           "b",
                           "a\\ufffdb"},
                      Case{"EncodedSurrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
                      Case{"Overlong", "\xC0\xAF", "\\ufffd\\ufffd"},
                      Case{"AboveMaxCodePoint", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
                      Case{"StrayContinuation", "\x80", "\\ufffd"},
                      Case{"CutShortAtEnd", "ok\xE2\x82", "ok\\ufffd\\ufffd"},
                      Case{"CutShortBeforeAscii", "\xE2\x82x", "\\ufffd\\ufffdx"}),
    [](const auto& info) { return info.param.name; });

// The encoder must start writing after the existing brace, at the old length, and leave that byte
// alone.
TEST(JsonStringTest, AppendsToExistingText) {
  std::string out = "{";
  AppendJsonString(out, "k");
  EXPECT_EQ(out, "{\"k\"");
}

}  // namespace
}  // namespace common
