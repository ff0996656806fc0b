// Fuzzes the Message text form: reading its quoted values back (the octal
// and short escapes) must give the topic and payload again. The input is
// split at its first zero byte into topic and payload.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelm-link/proto/message_text.h"

namespace {

// Reads name:"value" and the space after it at text[at], if present.
bool ReadField(const std::string& text, size_t& at, const std::string& name, std::string* value) {
  if (text.compare(at, name.size() + 2, name + ":\"") != 0) return false;
  at += name.size() + 2;
  while (text[at] != '"') {
    char c = text[at++];
    if (c != '\\') {
      value->push_back(c);
      continue;
    }
    char e = text[at++];
    if (e == 't')
      value->push_back('\t');
    else if (e == 'n')
      value->push_back('\n');
    else if (e == 'r')
      value->push_back('\r');
    else if (e == '"' || e == '\\')
      value->push_back(e);
    else {
      int byte = (e - '0') * 64 + (text[at] - '0') * 8 + (text[at + 1] - '0');
      at += 2;
      value->push_back(char(byte));
    }
  }
  at += 2;  // closing quote and space
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t zero = input.find('\0');
  kelm_link::Message message;
  message.set_topic(input.substr(0, zero));
  message.set_payload(zero == std::string::npos ? "" : input.substr(zero + 1));
  std::string text = kelm_link::String(message);
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) __builtin_trap();
  }
  size_t at = 0;
  std::string topic, payload;
  ReadField(text, at, "topic", &topic);
  ReadField(text, at, "payload", &payload);
  if (at != text.size() || topic != message.topic() || payload != message.payload()) __builtin_trap();
  return 0;
}
