/*
 * Checks the JSON text of entries byte for byte, and the gathering of entries against a scripted
 * journal. The encoding tests fill an EntryRecord by hand and compare what EncodeEntry returns.
 * The gathering tests describe a journal in a Script, which the fake functions read through
 * g_script while GatherEntry calls them. The fixture points g_script at its own script_ before
 * each test and clears it afterwards, so the fakes work only within a fixture's test.
 */
#include "internal/journal/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "test/support/gather_entry.h"

namespace journal {
namespace {

// EncodeEntry returns a text on every path, so the result is unwrapped unchecked.
std::string Encode(EntryRecord record) { return *EncodeEntry(record); }

TEST(EncodeEntryTest, ExampleIsExact) {
  EntryRecord r;
  r.Fields = {{"MESSAGE", "hi"}, {"PRIORITY", "6"}};
  r.Cursor = "s=1";
  r.RealtimeTimestamp = 1;
  r.MonotonicTimestamp = 2;
  EXPECT_EQ(
      Encode(r),
      R"({"Fields":{"MESSAGE":"hi","PRIORITY":"6"},"Cursor":"s=1","RealtimeTimestamp":1,"MonotonicTimestamp":2})");
}

TEST(EncodeEntryTest, EmptyFieldsAndLargestTimestamps) {
  EntryRecord r;
  // This value has 20 digits, the full width EncodeEntry sets aside for a timestamp.
  r.RealtimeTimestamp = UINT64_MAX;
  EXPECT_EQ(Encode(r), R"({"Fields":{},"Cursor":"","RealtimeTimestamp":18446744073709551615,"MonotonicTimestamp":0})");
}

TEST(EncodeEntryTest, MembersSortByRawBytes) {
  EntryRecord r;
  // Set out of order on purpose. By byte value "_" falls between the upper-case and lower-case
  // letters, and 0xC3 comes last only if bytes compare as unsigned.
  for (const char* name :
       {"_SYSTEMD_UNIT", "_PID", "SYSLOG_IDENTIFIER", "PRIORITY", "MESSAGE", "MESSAGE_ID", "a", "\xC3\xA9"}) {
    r.Fields.Set(name, "");
  }
  std::string text = Encode(r);
  EXPECT_NE(text.find(R"({"MESSAGE":"","MESSAGE_ID":"","PRIORITY":"","SYSLOG_IDENTIFIER":"","_PID":"",)"
                      R"("_SYSTEMD_UNIT":"","a":"","é":""})"),
            std::string::npos)
      << text;
}

// A consumer takes a payload that begins with {"Fields": for the start of
// an entry; no piece after the first may begin so, wherever a field name,
// value or cursor puts that text.
TEST(EncodeEntryTest, OnlyTheStartOfAnEntryReadsAsOne) {
  const std::string lookalike = "{\"Fields\":";
  struct {
    const char* name;
    std::string field_name, value, cursor;
  } cases[] = {
      {"value", "MESSAGE", std::string(70000, 'x') + lookalike, "s=1"},
      {"name", lookalike, "v", "s=1"},
      {"cursor", "MESSAGE", "v", lookalike},
      {"at a piece boundary", "MESSAGE", std::string(65536 - 23, 'y') + lookalike + std::string(100, 'z'), "s=1"},
  };
  // In the boundary case 22 bytes precede the value, so with 65513 fillers the lookalike's brace
  // lands at offset 65535, the last byte of the first piece. The second piece then starts with the
  // escaped quote.
  for (const auto& c : cases) {
    EntryRecord r;
    r.Fields.Set(c.field_name, c.value);
    r.Cursor = c.cursor;
    std::string text = Encode(r);
    EXPECT_TRUE(text.starts_with(lookalike)) << c.name;
    // Quotes inside names, values and cursors are written as \", so the bare sequence can occur at
    // offset 0 only.
    EXPECT_EQ(text.find(lookalike, 1), std::string::npos) << c.name;
    for (size_t at = 65536; at < text.size(); at += 65536) {
      EXPECT_FALSE(std::string_view(text).substr(at).starts_with(lookalike)) << c.name << " at " << at;
    }
  }
}

TEST(EncodeEntryTest, EveryEscapeClass) {
  struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"a\nb\tc\"d", R"(a\nb\tc\"d)"},
      {"<&>", R"(\u003c\u0026\u003e)"},
      {std::string("\0\x1b\x0c\x08\r\\", 6), R"(\u0000\u001b\u000c\u0008\r\\)"},
      {"\xFF", R"(\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"caf\xC3\xA9 \xEF\xBF\xBD /='\x7f", "caf\xC3\xA9 \xEF\xBF\xBD /='\x7f"},
  };
  for (const auto& c : cases) {
    EntryRecord r;
    r.Fields.Set("F", c.value);
    r.Cursor = c.value;
    EXPECT_EQ(Encode(r), "{\"Fields\":{\"F\":\"" + c.written + "\"},\"Cursor\":\"" + c.written +
                             "\",\"RealtimeTimestamp\":0,\"MonotonicTimestamp\":0}");
  }
}

// A scripted libsystemd behind the GatherEntry seam.
struct Script {
  int realtime_result = 0;
  int monotonic_result = 0;
  int cursor_result = 0;
  std::vector<std::string> data;
  int enumerate_error_at = -1;  // index at which enumeration fails with -EBADMSG
  size_t next = 0;
};
// The fakes are plain function pointers and can carry no state, so they find their script here.
Script* g_script = nullptr;

int FakeRealtime(libsystemd::sd_journal*, uint64_t* ret) {
  *ret = 11;
  return g_script->realtime_result;
}
int FakeMonotonic(libsystemd::sd_journal*, uint64_t* ret, libsystemd::sd_id128_t*) {
  *ret = 22;
  return g_script->monotonic_result;
}
// GatherEntryInto releases the cursor with std::free, so it must come from malloc, as strdup's
// does. On failure the caller's pointer stays null.
int FakeCursor(libsystemd::sd_journal*, char** cursor) {
  if (g_script->cursor_result < 0) return g_script->cursor_result;
  *cursor = strdup("s=abc;i=1");
  return 0;
}
void FakeRestart(libsystemd::sd_journal*) { g_script->next = 0; }
int FakeEnumerate(libsystemd::sd_journal*, const void** data, size_t* length) {
  // next counts the data already handed out, so 1 fails after the first datum and the default -1
  // matches no position.
  if (int(g_script->next) == g_script->enumerate_error_at) return -74;
  if (g_script->next == g_script->data.size()) return 0;
  // The caller gets a pointer into the script's own string, valid as long as data is left
  // unchanged.
  const std::string& d = g_script->data[g_script->next++];
  *data = d.data();
  *length = d.size();
  return 1;
}

class GatherEntryTest : public ::testing::Test {
 protected:
  void SetUp() override { g_script = &script_; }
  void TearDown() override { g_script = nullptr; }
  common::Result<EntryRecord> Gather() {
    EntryFunctions fns{FakeRealtime, FakeMonotonic, FakeCursor, FakeRestart, FakeEnumerate};
    // No fake looks at the journal pointer, so a made-up address will do.
    return testsupport::GatherEntry(reinterpret_cast<libsystemd::sd_journal*>(0x1), fns);
  }
  Script script_;
};

TEST_F(GatherEntryTest, SplitsAtFirstEqualsAndLastValueWins) {
  // The explicit length 8 carries the zero byte; built from the bare literal, the string would end
  // after "BIN=x".
  script_.data = {"A=b=c", "EMPTY=", std::string("BIN=x\0y\n", 8), "A=last"};
  auto record = Gather();
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->Fields.at("A"), "last");
  EXPECT_EQ(record->Fields.at("EMPTY"), "");
  EXPECT_EQ(record->Fields.at("BIN"), std::string("x\0y\n", 4));
  EXPECT_EQ(record->Cursor, "s=abc;i=1");
  EXPECT_EQ(record->RealtimeTimestamp, 11u);
  EXPECT_EQ(record->MonotonicTimestamp, 22u);
}

TEST_F(GatherEntryTest, FailuresNameTheirStep) {
  struct {
    void (*setup)(Script&);
    std::string want;
  } cases[] = {
      {[](Script& s) { s.realtime_result = -5; }, "failed to get realtime timestamp: input/output error"},
      {[](Script& s) { s.monotonic_result = -2; }, "failed to get monotonic timestamp: no such file or directory"},
      {[](Script& s) { s.cursor_result = -22; }, "failed to get cursor: invalid argument"},
      {[](Script& s) {
         s.data = {"A=1", "B=2"}, s.enumerate_error_at = 1;
       },
       "failed to read message field: bad message"},
      {[](Script& s) {
         s.data = {"A=1", "NOEQUALS"};
       },
       "failed to parse field: no \"=\" in \"NOEQUALS\""},
      {[](Script& s) { s.data = {""}; }, "failed to parse field: no \"=\" in \"\""},
      {[](Script& s) { s.data = {std::string(70, 'x')}; },
       "failed to parse field: no \"=\" in \"" + std::string(64, 'x') + "\"..."},
  };
  // The 70-byte datum is shown by its first 64 bytes, with the dots after the closing quote. An
  // empty datum has no "=" either and fails the same way.
  for (const auto& c : cases) {
    // Assigning in place drops the previous case's results while g_script still points at the same
    // object.
    script_ = Script{};
    c.setup(script_);
    auto record = Gather();
    ASSERT_FALSE(record) << c.want;
    EXPECT_EQ(record.error().message(), c.want);
    // The code tells a malformed datum from libsystemd's failures.
    EXPECT_EQ(record.error().code() == kMalformedDatum, c.want.starts_with("failed to parse field"));
  }
}

}  // namespace
}  // namespace journal
