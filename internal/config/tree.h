// The parsed settings document: a tree of scalars, lists and mappings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/error.h"

namespace config {

struct Member;

// One node of the settings document. Scalars carry the type the YAML core
// schema resolved for them; every environment value is Text.
struct Node {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kText, kList, kMap };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t integer = 0;          // kInt
  uint64_t unsigned_ = 0;       // kUint: integers above the int64 range
  double real = 0;              // kFloat
  std::string text;             // kText
  std::vector<Node> items;      // kList
  std::vector<Member> members;  // kMap, in document order

  bool IsScalar() const { return kind != Kind::kList && kind != Kind::kMap; }

  // The member under key, or nullptr.
  const Node* Find(std::string_view key) const;

  static Node Text(std::string value);
};

// One entry of a mapping.
struct Member {
  Member(std::string key, Node value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;  // the key
  Node second;        // the value
};

// The most nodes a settings document may hold once its aliases are
// expanded.
inline constexpr size_t kMaxSettingsNodes = 1000000;
// The most bytes of keys and scalar texts it may hold once its aliases are
// expanded.
inline constexpr size_t kMaxSettingsBytes = 8 << 20;

// Parses YAML text: first document only; its top level must be a mapping
// (an empty document gives an empty one). Mapping keys are lower-cased,
// except the field names under uploader.log.journal.matches and
// uploader.log.journal.exclude. Plain scalars
// are resolved by the YAML 1.2 core schema, quoted ones are text. Fails with
// "While parsing config: %s", also for a document nested deeper than 256
// levels or holding more than kMaxSettingsNodes nodes or kMaxSettingsBytes
// bytes of text.
common::Result<Node> ParseSettings(std::string_view yaml);

// The plain text of a node for messages: scalars as written, lists as
// "[a b]", mappings as "map[k:v]".
std::string PlainText(const Node& node);

// The kind's name used in messages.
const char* KindName(Node::Kind kind);

}  // namespace config
