/*
 * Feeds lists of payloads to a new Reassembler per case and compares the entries and the discard
 * count. The cases cover whole entries, pieces, batches, a restarted run and lines that belong to
 * no entry.
 */
#include "kelm-link/devbroker/reassembler.h"

#include <gtest/gtest.h>

#include <vector>

namespace devbroker {
namespace {

TEST(ReassemblerTest, EntriesFromPiecesByTheConsumersRule) {
  const std::string a = R"({"Fields":{"MESSAGE":"a"},"Cursor":"c1","RealtimeTimestamp":1,"MonotonicTimestamp":2})";
  // The message holds escaped quotes, brackets and a backslash pair, which a scan that ignored
  // strings would miscount. Cutting at 33 parts the two backslashes, so the escape state must
  // carry over to the next payload.
  const std::string b =
      R"({"Fields":{"MESSAGE":"b \"}{\" [\\"},"Cursor":"c2","RealtimeTimestamp":3,"MonotonicTimestamp":4})";
  struct {
    const char* name;
    std::vector<std::string> payloads;
    std::vector<std::string> entries;
    // Counts only runs cut short by a new start; a stray continuation leaves it at 0.
    size_t discarded;
  } cases[] = {
      {"whole entries", {a, b}, {a, b}, 0},
      {"in pieces", {b.substr(0, 20), b.substr(20, 7), b.substr(27)}, {b}, 0},
      {"a piece ends inside an escape", {b.substr(0, 33), b.substr(33)}, {b}, 0},
      {"incomplete run, then sent again", {b.substr(0, 20), b.substr(0, 20), b.substr(20)}, {b}, 1},
      {"continuation before any start", {b.substr(20), a}, {a}, 0},
      {"a batch of whole entries", {a + "\n" + b + "\n" + a}, {a, b, a}, 0},
      {"batches around a long entry in pieces",
       {a + "\n" + b, b.substr(0, 20), b.substr(20), b + "\n" + a},
       {a, b, b, b, a},
       0},
      {"a whole object that does not start like an entry",
       {R"({"other":1})"
        "\n" +
        a},
       {R"({"other":1})", a},
       0},
      {"neither whole nor a start", {R"({"other":1} {)", "x\n" + a}, {a}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler reassembler;
    std::vector<std::string> entries;
    for (const auto& payload : c.payloads) {
      for (auto& entry : reassembler.Add(payload)) entries.push_back(std::move(entry));
    }
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(reassembler.Discarded(), c.discarded);
  }
}

}  // namespace
}  // namespace devbroker
