/*
 * Loads a YAML document and rebuilds it as a tree of Nodes with typed scalars. ParseSettings has
 * yaml-cpp parse the text, then one Converter walks the result recursively, adding up nodes and
 * bytes over the whole walk so that expanded aliases stay within the limits. Scalars become text
 * directly or pass through ResolvePlain, which tries null, bool, integer and float in that order.
 * The dotted path built from the keys on the way down decides where their letter case is kept.
 * PlainText and KindName describe finished nodes for messages.
 */
#include "internal/config/tree.h"

#include "internal/common/ascii.h"
#include "internal/common/quote.h"
#include "internal/config/syntax.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

namespace config {
namespace {

// Mappings whose keys are journal field names, which are case-sensitive.
bool HoldsFieldNames(std::string_view path) {
  // Comparing with lower-case paths works because the parent keys were lower-cased before being
  // joined. A mapping nested deeper, under a field name, does not match and gets lower-cased keys.
  return path == "uploader.log.journal.matches" || path == "uploader.log.journal.exclude";
}

bool AllDigits(std::string_view text, int base) {
  if (text.empty()) return false;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (digit >= base) return false;
  }
  return true;
}

// Integer forms of the core schema: [-+]?[0-9]+, 0o[0-7]+, 0x[0-9a-fA-F]+.
bool ResolveInteger(std::string_view text, Node* node) {
  bool negative = false;
  std::string_view digits = text;
  // Leading zeros don't mean octal here: "017" is 17, while ParseIntText gives 15.
  int base = 10;
  if (text.starts_with("0o")) {
    digits = text.substr(2);
    base = 8;
  } else if (text.starts_with("0x")) {
    digits = text.substr(2);
    base = 16;
  } else if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    // A sign and a prefix don't combine: "-0x1F" is checked as decimal, fails at the x and ends up
    // as text.
    negative = text[0] == '-';
    digits = text.substr(1);
  }
  if (!AllDigits(digits, base)) return false;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    // Beyond 64 bits: kept as written, so a text setting gets the digits and
    // a number setting reports the value as out of range.
    *node = Node::Text(std::string(text));
    // Returning true keeps ResolvePlain from trying ResolveFloat, which would accept the digits
    // and round them.
    return true;
  }
  if (negative) {
    if (magnitude > uint64_t(INT64_MAX) + 1) {
      *node = Node::Text(std::string(text));
      return true;
    }
    node->kind = Node::Kind::kInt;
    node->integer = static_cast<int64_t>(0 - magnitude);
  } else if (magnitude > uint64_t(INT64_MAX)) {
    // kUint starts at 9223372036854775808; smaller values are kInt, so code reading an unsigned
    // setting has to handle both kinds.
    node->kind = Node::Kind::kUint;
    node->unsigned_ = magnitude;
  } else {
    node->kind = Node::Kind::kInt;
    node->integer = static_cast<int64_t>(magnitude);
  }
  return true;
}

// Float forms of the core schema.
bool ResolveFloat(std::string_view text, Node* node) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    node->kind = Node::Kind::kFloat;
    node->real = text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Tested against text, not body, so a signed ".nan" is no float and stays text.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    node->kind = Node::Kind::kFloat;
    node->real = NAN;
    return true;
  }
  // [0-9]* ( \. [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit
  // before the exponent.
  size_t i = 0;
  // Counts digits on both sides of the dot, so ".5" and "5." pass while "." and "e5" don't.
  size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Any leftover character means this is no number: "1.5h" and "1.2.3" stay text.
  if (i != body.size()) return false;
  node->kind = Node::Kind::kFloat;
  // strtod needs a terminated string, which a string_view doesn't promise. A value too large for a
  // double, such as 1e999, becomes infinity.
  node->real = std::strtod(std::string(text).c_str(), nullptr);
  return true;
}

Node ResolvePlain(const std::string& text) {
  Node node;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return node;
  if (text == "true" || text == "True" || text == "TRUE") {
    node.kind = Node::Kind::kBool;
    node.boolean = true;
    return node;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    node.kind = Node::Kind::kBool;
    return node;
  }
  // Integers go first because the float form also matches "42". Words such as yes and on match
  // neither and stay text.
  if (ResolveInteger(text, &node) || ResolveFloat(text, &node)) return node;
  return Node::Text(text);
}

// Converts the parsed document into Nodes. Aliases are copied out at each
// use, so a small file of aliases of aliases can stand for billions of
// nodes, or a long text for gigabytes: the count of nodes made and the
// bytes of their texts are capped as well as the depth.
struct Converter {
  // The root has depth 0, so a node may sit 256 levels below it. This also bounds the recursion of
  // Convert.
  size_t depth_limit = 256;
  size_t node_limit = kMaxSettingsNodes;
  size_t byte_limit = kMaxSettingsBytes;
  // Running totals for the whole walk, not reset anywhere, so each document needs its own
  // Converter.
  size_t nodes = 0;
  size_t bytes = 0;

  common::Status CountBytes(size_t more) {
    // Exactly byte_limit bytes still pass. With 8388608, a 10000-byte text used 500 times fits and
    // one used 1000 times doesn't.
    bytes += more;
    if (bytes <= byte_limit) return {};
    return common::Fail("document expands to more than " + std::to_string(byte_limit) +
                        " bytes of text (aliases repeat what they name)");
  }

  common::Result<Node> Convert(const YAML::Node& yaml, const std::string& path, size_t depth) {
    if (depth > depth_limit)
      return common::Fail("document nested deeper than " + std::to_string(depth_limit) + " levels");
    // Counted before the children are visited, so expansion stops at the limit and not after the
    // memory is used.
    if (++nodes > node_limit) {
      return common::Fail("document expands to more than " + std::to_string(node_limit) +
                          " nodes (aliases repeat what they name)");
    }
    switch (yaml.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return Node{};
      case YAML::NodeType::Scalar: {
        if (auto counted = CountBytes(yaml.Scalar().size()); !counted) return std::unexpected(counted.error());
        const std::string& tag = yaml.Tag();
        // yaml-cpp gives quoted and block scalars the tag "!", so '3' in quotes stays text while a
        // bare 3 becomes an integer.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return Node::Text(yaml.Scalar());
        return ResolvePlain(yaml.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Node list;
        list.kind = Node::Kind::kList;
        for (const auto& item : yaml) {
          // Mappings listed under matches or exclude hold field names too.
          auto converted = Convert(item, path, depth + 1);
          if (!converted) return converted;
          list.items.push_back(std::move(*converted));
        }
        return list;
      }
      case YAML::NodeType::Map: {
        Node map;
        map.kind = Node::Kind::kMap;
        bool keep_case = HoldsFieldNames(path);
        std::unordered_map<std::string, size_t> first_line;  // key -> the line it first appears on
        for (const auto& entry : yaml) {
          if (!entry.first.IsScalar()) {
            return common::Fail("mapping key at line " + std::to_string(entry.first.Mark().line + 1) +
                                " is not a scalar");
          }
          if (auto counted = CountBytes(entry.first.Scalar().size()); !counted) {
            return std::unexpected(counted.error());
          }
          const size_t line = entry.first.Mark().line + 1;
          // A quoted "<<" carries the tag "!" and passes as an ordinary key; a plain one would
          // otherwise be stored as a member named "<<".
          if (entry.first.Scalar() == "<<" && entry.first.Tag() != "!") {
            return common::Fail("merge key \"<<\" at line " + std::to_string(line) +
                                " is not supported: write the settings out in full");
          }
          // Lower-casing comes before the duplicate check, so "Port" and "port" collide.
          std::string key = keep_case ? entry.first.Scalar() : common::AsciiLower(entry.first.Scalar());
          std::string child_path = path.empty() ? key : path + "." + key;
          // A second value for a key would silently replace the first.
          if (auto [it, inserted] = first_line.emplace(key, line); !inserted) {
            // emplace leaves an existing entry alone, so it->second is still the line of the first
            // occurrence.
            return common::Fail("key " + common::Quote(child_path) + " appears twice in one mapping, at lines " +
                                std::to_string(it->second) + " and " + std::to_string(line));
          }
          auto converted = Convert(entry.second, child_path, depth + 1);
          if (!converted) return converted;
          map.members.emplace_back(std::move(key), std::move(*converted));
        }
        return map;
      }
    }
    return Node{};
  }
};

}  // namespace

// Compares the key as stored, so outside the field-name mappings callers must ask in lower case.
// The pointer leads into members and is invalid once that vector reallocates. With a repeated key
// the last member wins; ParseSettings refuses repeats, but a tree built by hand may hold them.
const Node* Node::Find(std::string_view key) const {
  const Node* found = nullptr;
  for (const auto& member : members) {
    if (member.first == key) found = &member.second;
  }
  return found;
}

Node Node::Text(std::string value) {
  Node node;
  node.kind = Kind::kText;
  node.text = std::move(value);
  return node;
}

common::Result<Node> ParseSettings(std::string_view yaml) {
  YAML::Node document;
  try {
    // Load reports bad syntax by throwing; the handler turns that into an error Result.
    document = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& error) {
    return common::Fail("While parsing config: " + std::string(error.what()));
  }
  // An empty file, or one with only comments, loads as null and counts as a mapping without
  // settings.
  if (document.IsNull() || !document.IsDefined()) {
    Node empty;
    empty.kind = Node::Kind::kMap;
    return empty;
  }
  if (!document.IsMap()) {
    return common::Fail("While parsing config: the top level of the document is not a mapping");
  }
  auto tree = Converter{}.Convert(document, "", 0);
  if (!tree) return common::Fail("While parsing config: " + tree.error().message());
  return tree;
}

const char* KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kNull: return "null";
    case Node::Kind::kBool: return "bool";
    case Node::Kind::kInt: return "int";
    case Node::Kind::kUint: return "uint";
    case Node::Kind::kFloat: return "float";
    case Node::Kind::kText: return "string";
    case Node::Kind::kList: return "list";
    case Node::Kind::kMap: return "map";
  }
  return "unknown";
}

// Recurses into lists and mappings, so {a: [1, x]} gives "map[a:[1 x]]". Numbers are printed from
// the resolved value: a plain 0x1F shows as 31. Text is not quoted, so a space inside it looks
// like a separator.
std::string PlainText(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull: return "<nil>";
    case Node::Kind::kBool: return node.boolean ? "true" : "false";
    case Node::Kind::kInt: return std::to_string(node.integer);
    case Node::Kind::kUint: return std::to_string(node.unsigned_);
    case Node::Kind::kFloat: return FloatText(node.real);
    case Node::Kind::kText: return node.text;
    case Node::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += PlainText(node.items[i]);
      }
      return out + "]";
    }
    case Node::Kind::kMap: {
      std::string out = "map[";
      for (size_t i = 0; i < node.members.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += node.members[i].first + ":" + PlainText(node.members[i].second);
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace config
