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

// A key given twice in one mapping, in any letter case (field names in
// matches keep theirs), and merge keys are refused, naming the key and the
// lines; the same key in different mappings is fine.
TEST(ParseSettingsTest, RepeatedAndMergeKeysAreRefused) {
  struct {
    const char* yaml;
    const char* error;  // nullptr: parses
  } cases[] = {
      {"pprof: {port: 1}\nmetrics: {port: 2}\n", nullptr},
      {"pprof: {host: a}\nkelm_link_client: {}\npprof: {port: 2}\n",
       "While parsing config: key \"pprof\" appears twice in one mapping, at lines 1 and 3"},
      {"pprof:\n  port: 1\n  Port: 2\n",
       "While parsing config: key \"pprof.port\" appears twice in one mapping, at lines 2 and 3"},
      {"uploader: {log: {journal: {matches: {PRIORITY: '3', priority: '4'}}}}\n", nullptr},
      {"uploader: {log: {journal: {matches: {PRIORITY: '3', PRIORITY: '4'}}}}\n",
       "While parsing config: key \"uploader.log.journal.matches.PRIORITY\" appears twice in one mapping, at lines "
       "1 and 1"},
      {"base: &b {host: x, port: 1}\nkelm_link_client:\n  <<: *b\n",
       "While parsing config: merge key \"<<\" at line 3 is not supported: write the settings out in full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = ParseSettings(c.yaml);
    if (c.error == nullptr) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace config
