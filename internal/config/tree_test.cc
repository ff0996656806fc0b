#include "internal/config/tree.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(ParseSettingsTest, RejectsNonMappingTopLevelAndBadYaml) {
  for (const char* text : {"- a\n- b\n", "just text\n", "a: [\n"}) {
    auto got = ParseSettings(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message().starts_with("While parsing config: ")) << got.error().message();
  }
}

// Aliases repeat what they name: a small file can stand for a great deal
// of text, and that is bounded as well as the count of nodes.
TEST(ParseSettingsTest, ExpandedTextIsBounded) {
  auto document = [](size_t text_bytes, size_t uses) {
    std::string yaml = "a: &t " + std::string(text_bytes, 'x') + "\nb: [";
    for (size_t i = 0; i < uses; ++i) yaml += (i ? ", *t" : "*t");
    return yaml + "]\n";
  };
  EXPECT_TRUE(ParseSettings(document(10000, 500)));
  auto refused = ParseSettings(document(10000, 1000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "While parsing config: document expands to more than 8388608 bytes of text "
            "(aliases repeat what they name)");
}

}  // namespace
}  // namespace config
