/*
 * Checks the text form against a table of messages, then the protobuf encoding and the registered
 * names that other programs rely on to exchange these messages.
 */
#include "kelm-link/proto/message_text.h"

#include <gtest/gtest.h>

namespace kelm_link {
namespace {

Message Make(std::string topic, std::string payload) {
  Message m;
  m.set_topic(std::move(topic));
  m.set_payload(std::move(payload));
  return m;
}

TEST(MessageTextTest, Table) {
  // The payload with a zero byte is built with an explicit length, as a plain literal would end at
  // that byte.
  struct {
    Message message;
    std::string want;
  } cases[] = {
      {Make("", ""), ""},
      {Make("t", "abc"), "topic:\"t\" payload:\"abc\" "},
      {Make("logs", ""), "topic:\"logs\" "},
      {Make("", "abc"), "payload:\"abc\" "},
      {Make("", "{\"a\":\"b\"}\n"), "payload:\"{\\\"a\\\":\\\"b\\\"}\\n\" "},
      {Make("", "\xC3\xA9"), "payload:\"\\303\\251\" "},
      {Make("", std::string("\x7f\x00\x01", 3)), "payload:\"\\177\\000\\001\" "},
      {Make("", "\t\r\\'~ "), "payload:\"\\t\\r\\\\'~ \" "},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.message), c.want);
  // Topic takes 5 + 4 + 1 = 10 and payload 7 + 4 + 3 = 14, together 24.
  EXPECT_EQ(String(Make("t", "abc")).size(), 24u);
  EXPECT_EQ(String(Make("logs", "")).size(), 13u);
  EXPECT_EQ(String(Make("", "abc")).size(), 14u);
}

TEST(MessageWireTest, EmptyEncodesToNothingAndUnknownFieldsSurvive) {
  EXPECT_EQ(Make("", "").SerializeAsString(), "");
  // Each field is a tag byte (0x0a for field 1, 0x12 for field 2), a length and the bytes.
  EXPECT_EQ(Make("t", "p").SerializeAsString(), std::string("\x0a\x01t\x12\x01p", 6));
  // Field 3 (varint 7) is kept through a decode and written again.
  std::string wire = std::string("\x0a\x01t\x18\x07", 5);
  Message decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(decoded.SerializeAsString(), wire);
  // Clear drops the unknown field too, so nothing is left to encode.
  decoded.Clear();
  EXPECT_EQ(decoded.SerializeAsString(), "");
}

// Indexes start at 0, so method(2) pins Publish as the third method of the service.
TEST(MessageWireTest, RegisteredUnderItsNames) {
  EXPECT_EQ(Message::descriptor()->full_name(), "kelm_link.Message");
  EXPECT_EQ(Message::descriptor()->file()->name(), "pubsub.proto");
  EXPECT_EQ(Message::descriptor()->file()->message_type(0), Message::descriptor());
  EXPECT_EQ(Message::descriptor()->file()->service(0)->method(2)->full_name(), "kelm_link.PubSubService.Publish");
}

}  // namespace
}  // namespace kelm_link
