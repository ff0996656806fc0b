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

}  // namespace
}  // namespace config
