#include "internal/config/unknown_keys.h"

#include <gtest/gtest.h>

namespace config {
namespace {

std::string Found(const std::string& yaml) {
  auto tree = ParseSettings(yaml);
  EXPECT_TRUE(tree) << tree.error().message();
  if (!tree) return "";
  auto keys = FindUnknownKeys(*tree);
  return keys.empty() ? "" : UnknownKeysLine(keys);
}

TEST(UnknownKeysTest, NamesEachWithTheNearestKnownKey) {
  struct {
    const char* yaml;
    const char* line;  // "": none found
  } cases[] = {
      {"kelm_link_client: {host: h, port: 1, compression: gzip, tls: {ca_file: a}}\n"
       "uploader: {log: {journal: {matches: {PRIORITY: 3, Anything: 1}, exclude: {X: [a]}}}}\n"
       "metrics: {enable: true}\n",
       ""},
      {"kelm_link_client: {compresion: gzip}\nuploader: {log: {journal: {mathces: {PRIORITY: 3}}}}\n",
       "settings not known, ignored: kelm_link_client.compresion (nearest known: kelm_link_client.compression), "
       "uploader.log.journal.mathces (nearest known: uploader.log.journal.matches)"},
      // A section that is unknown is named once, not each of its members.
      {"metric: {enable: true, port: 9464}\n", "settings not known, ignored: metric (nearest known: metrics)"},
      // Keys are matched without regard to case, as the settings are.
      {"PProf: {Enable: true, enabled: false}\n",
       "settings not known, ignored: pprof.enabled (nearest known: pprof.enable)"},
      // A key in the wrong section points to the section that has it.
      {"uploader: {log: {mathces: {PRIORITY: 3}}}\n",
       "settings not known, ignored: uploader.log.mathces (nearest known: uploader.log.journal.matches)"},
      {"uploader: {log: {delivery: {state_fle: /x, batch_byte: 1}}}\n",
       "settings not known, ignored: uploader.log.delivery.state_fle (nearest known: "
       "uploader.log.delivery.state_file), uploader.log.delivery.batch_byte (nearest known: "
       "uploader.log.delivery.batch_bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Found(c.yaml), c.line) << c.yaml;
}

}  // namespace
}  // namespace config
