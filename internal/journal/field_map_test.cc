#include "internal/journal/field_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace journal {
namespace {

// Names that share their first eight bytes, differ only after them, are
// prefixes of each other, or are as long as a 16-byte block or longer, set in
// random orders with repeats into one map cleared between rounds: the map
// holds what a std::map would, in the same order, last value winning. A
// round mostly repeats the names of the round before, whole, cut short, or
// up to a point and then others, as the entries of one journal do.
TEST(FieldMapTest, OrdersAndReplacesLikeAnOrderedMap) {
  const std::vector<std::string> names = {"_SYSTEMD_UNIT",
                                          "_SYSTEMD_SLICE",
                                          "_SYSTEMD_CGROUP",
                                          "_SYSTEMD",
                                          "_PID",
                                          "MESSAGE",
                                          "MESSAGE_ID",
                                          "A",
                                          "",
                                          "\xC3\xA9",
                                          "_SYSTEMD_UNITX",
                                          "_SYSTEMD_SESSION",
                                          "_SYSTEMD_USER_UNIT_OF_THE_SESSION"};
  std::mt19937 random(7);
  FieldMap map;
  std::vector<std::string> sequence;
  for (int round = 0; round < 2000; ++round) {
    size_t kept = sequence.size();
    switch (random() % 4) {
      case 0:  // new names throughout
        kept = 0;
        break;
      case 1:  // the same names again
        break;
      default:  // the same names up to a point
        kept = sequence.empty() ? 0 : random() % sequence.size();
        break;
    }
    sequence.resize(kept);
    if (kept == 0 || random() % 2 == 0) {
      for (int i = int(random() % 30); i > 0; --i) sequence.push_back(names[random() % names.size()]);
    }
    map.clear();
    std::map<std::string, std::string> want;
    for (size_t i = 0; i < sequence.size(); ++i) {
      const std::string& name = sequence[i];
      // A value may hold "=" too: a datum splits at its first.
      const std::string value = std::to_string(round) + "=" + std::to_string(i);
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
