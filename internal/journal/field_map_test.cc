#include "internal/journal/field_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace journal {
namespace {

// Names that share their first eight bytes, differ only after them, or are
// prefixes of each other, set in random orders with repeats: the map holds
// what a std::map would, in the same order, last value winning.
TEST(FieldMapTest, OrdersAndReplacesLikeAnOrderedMap) {
  const std::vector<std::string> names = {
      "_SYSTEMD_UNIT", "_SYSTEMD_SLICE", "_SYSTEMD_CGROUP", "_SYSTEMD", "_PID", "MESSAGE", "MESSAGE_ID", "A", "",
      "\xC3\xA9",      "_SYSTEMD_UNITX"};
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    FieldMap map;
    std::map<std::string, std::string> want;
    const int count = int(random() % 30);
    for (int i = 0; i < count; ++i) {
      const std::string& name = names[random() % names.size()];
      const std::string value = std::to_string(round) + "/" + std::to_string(i);
      if (random() % 2 == 0) {
        map.Set(name, value);
      } else {
        ASSERT_TRUE(map.SetDatum(name + "=" + value));
      }
      want[name] = value;
    }
    ASSERT_EQ(map.size(), want.size()) << "round " << round;
    auto it = want.begin();
    for (const auto& [name, value] : map) {
      EXPECT_EQ(name, it->first) << "round " << round;
      EXPECT_EQ(value, it->second) << "round " << round;
      ++it;
    }
    for (const auto& [name, value] : want) EXPECT_EQ(map.Find(name), value) << "round " << round;
  }
}

}  // namespace
}  // namespace journal
