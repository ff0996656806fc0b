/*
 * Walks the settings table row by row and copies each value found in the parsed tree into the
 * Configuration field that the row names. A section row resolves to a node which later rows look
 * up by their parent path, so a section must stand in the table before its keys. Each value goes
 * through the conversion for its type and then through the row's own checks; rules that span
 * several fields follow after the walk. Problems gather in one list instead of stopping the work,
 * so a single failure reports them together.
 */
#include "internal/config/decode.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "internal/config/settings_table.h"
#include "internal/config/syntax.h"

namespace config {
namespace {

// Holds the conversions, one for each type of field, and the error list they share. An absent key
// leaves the field untouched. The path argument serves messages only; lookups use the section's
// node and the key.
class Decoder {
 public:
  std::vector<std::string> errors;

  // Looks key up in the section at path; nullptr when the section or key
  // is absent.
  const Node* Member(const Node* section, std::string_view key) const {
    return section == nullptr ? nullptr : section->Find(key);
  }

  // The section under key of parent, or nullptr when absent or not a map
  // (reported).
  const Node* Section(const Node* parent, std::string_view key, const std::string& path) {
    const Node* node = Member(parent, key);
    if (node == nullptr) return nullptr;
    if (node->kind != Node::Kind::kMap) {
      errors.push_back("'" + path + "' expected a map, got '" + KindName(node->kind) + "'");
      return nullptr;
    }
    return node;
  }

  // Returns true when the caller must stop, the error having been reported already; type is only
  // the name shown in the message.
  bool RejectCollection(const Node& node, const std::string& path, const char* type) {
    if (node.IsScalar()) return false;
    errors.push_back("'" + path + "' expected type '" + type + "', got unconvertible type '" + KindName(node.kind) +
                     "', value: '" + PlainText(node) + "'");
    return true;
  }

  // Numbers count as true unless they are zero, so 2.5 gives true. Text has to parse as a boolean,
  // and "yes" does not.
  void Bool(const Node* section, std::string_view key, const std::string& path, bool& field) {
    const Node* node = Member(section, key);
    if (node == nullptr || RejectCollection(*node, path, "bool")) return;
    switch (node->kind) {
      case Node::Kind::kBool: field = node->boolean; break;
      case Node::Kind::kInt: field = node->integer != 0; break;
      case Node::Kind::kUint: field = node->unsigned_ != 0; break;
      case Node::Kind::kFloat: field = node->real != 0; break;
      case Node::Kind::kText: {
        auto parsed = ParseBoolText(node->text);
        if (parsed) {
          field = *parsed;
        } else {
          errors.push_back("cannot parse '" + path + "' as bool: " + parsed.error().message());
        }
        break;
      }
      default: break;
    }
  }

  // Booleans become 1 or 0 and fractions are cut towards zero: 7.9 gives 7, -7.9 gives -7. A value
  // that does not convert is reported and leaves field as it was.
  void Int(const Node* section, std::string_view key, const std::string& path, int64_t& field) {
    const Node* node = Member(section, key);
    if (node == nullptr || RejectCollection(*node, path, "int64")) return;
    auto out_of_range = [&] {
      errors.push_back("cannot parse '" + path + "' as int: value " + PlainText(*node) + " out of range");
    };
    switch (node->kind) {
      case Node::Kind::kBool: field = node->boolean ? 1 : 0; break;
      case Node::Kind::kInt: field = node->integer; break;
      // Refused whatever the value, which relies on the tree using this kind only for integers too
      // large for int64_t.
      case Node::Kind::kUint: out_of_range(); break;
      case Node::Kind::kFloat: {
        double t = std::trunc(node->real);
        // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is excluded because
        // INT64_MAX itself would round up to it. Written as a negation so that NaN, which fails
        // both comparisons, is refused too; the cast below would be undefined for these values.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
          out_of_range();
        } else {
          field = static_cast<int64_t>(t);
        }
        break;
      }
      case Node::Kind::kText: {
        auto parsed = ParseIntText(node->text);
        if (parsed) {
          field = *parsed;
        } else {
          errors.push_back("cannot parse '" + path + "' as int: " + parsed.error().message());
        }
        break;
      }
      default: break;
    }
  }

  void Uint(const Node* section, std::string_view key, const std::string& path, uint64_t& field) {
    const Node* node = Member(section, key);
    if (node == nullptr || RejectCollection(*node, path, "uint64")) return;
    switch (node->kind) {
      case Node::Kind::kBool: field = node->boolean ? 1 : 0; break;
      case Node::Kind::kInt: field = static_cast<uint64_t>(node->integer); break;  // modulo 2^64
      case Node::Kind::kUint: field = node->unsigned_; break;
      case Node::Kind::kFloat: {
        double t = std::trunc(node->real);
        // Accepts from -2^63, the least value the signed cast below can hold, up to but not
        // including 2^64. NaN fails the comparisons and is refused.
        if (!(t >= -9223372036854775808.0 && t < 18446744073709551616.0)) {
          errors.push_back("cannot parse '" + path + "' as uint: value " + PlainText(*node) + " out of range");
        } else if (t < 0) {
          // Casting a negative double straight to an unsigned type is undefined, hence the step
          // through int64_t: -1.5 is cut to -1 and becomes 18446744073709551615.
          field = static_cast<uint64_t>(static_cast<int64_t>(t));  // modulo 2^64
        } else {
          field = static_cast<uint64_t>(t);
        }
        break;
      }
      case Node::Kind::kText: {
        auto parsed = ParseUintText(node->text);
        if (parsed) {
          field = *parsed;
        } else {
          errors.push_back("cannot parse '" + path + "' as uint: " + parsed.error().message());
        }
        break;
      }
      default: break;
    }
  }

  // Text must carry a unit: "90s" gives 90000000000, while the text "90" is an error. The plain
  // number 90 is accepted and means 90 nanoseconds.
  void Duration(const Node* section, std::string_view key, const std::string& path, int64_t& field) {
    const Node* node = Member(section, key);
    if (node == nullptr || RejectCollection(*node, path, "duration")) return;
    if (node->kind == Node::Kind::kText) {
      auto parsed = ParseDurationText(node->text);
      if (parsed) {
        field = *parsed;
      } else {
        errors.push_back("error decoding '" + path + "': " + parsed.error().message());
      }
      return;
    }
    Int(section, key, path, field);  // numbers count nanoseconds
  }

  // A scalar written as text; nullopt (after reporting) for collections.
  std::optional<std::string> TextOf(const Node& node, const std::string& path) {
    if (RejectCollection(node, path, "string")) return std::nullopt;
    switch (node.kind) {
      // A boolean becomes a digit, not a word: upload_topic: true gives the topic "1".
      case Node::Kind::kBool: return node.boolean ? "1" : "0";
      case Node::Kind::kInt: return std::to_string(node.integer);
      case Node::Kind::kUint: return std::to_string(node.unsigned_);
      case Node::Kind::kFloat: return FloatText(node.real);
      case Node::Kind::kText: return node.text;
      default: return std::string();
    }
  }

  void Text(const Node* section, std::string_view key, const std::string& path, std::string& field) {
    const Node* node = Member(section, key);
    if (node == nullptr) return;
    if (auto text = TextOf(*node, path)) field = std::move(*text);
  }

  // The key's presence alone decides whether field gets a value. After a failed conversion it
  // holds the earlier value or 0, which does no harm because the reported error makes Decode fail.
  void OptionalInt(const Node* section, std::string_view key, const std::string& path, std::optional<int64_t>& field) {
    if (Member(section, key) == nullptr) return;
    int64_t value = field.value_or(0);
    Int(section, key, path, value);
    field = value;
  }

  // Follows the same rule as OptionalInt: once the key exists, field is set, with 0 standing in if
  // nothing could be converted.
  void OptionalDuration(const Node* section, std::string_view key, const std::string& path,
                        std::optional<int64_t>& field) {
    if (Member(section, key) == nullptr) return;
    int64_t value = field.value_or(0);
    Duration(section, key, path, value);
    field = value;
  }

  // Unlike the optional numbers, a failed conversion leaves field as it was, so it can stay empty.
  void OptionalText(const Node* section, std::string_view key, const std::string& path,
                    std::optional<std::string>& field) {
    const Node* node = Member(section, key);
    if (node == nullptr) return;
    if (auto text = TextOf(*node, path)) field = std::move(*text);
  }

  // A list of scalars; a text (as the environment gives) is split at
  // commas and white space.
  void NameList(const Node* section, std::string_view key, const std::string& path,
                std::optional<std::vector<std::string>>& field) {
    const Node* node = Member(section, key);
    if (node == nullptr) return;
    std::vector<std::string> names;
    if (node->kind == Node::Kind::kList) {
      for (size_t i = 0; i < node->items.size(); ++i) {
        // Null items are left out of the result but still counted by i, so the index in a message
        // matches the position in the file.
        if (node->items[i].kind == Node::Kind::kNull) continue;
        if (auto text = TextOf(node->items[i], path + "[" + std::to_string(i) + "]")) names.push_back(std::move(*text));
      }
    } else if (node->kind == Node::Kind::kText) {
      SplitNames(node->text, names);
    } else if (node->IsScalar()) {
      // A lone number or boolean is taken as a list of one.
      if (auto text = TextOf(*node, path)) names.push_back(std::move(*text));
    } else {
      errors.push_back("'" + path + "' expected a list, got '" + KindName(node->kind) + "'");
      return;
    }
    // Replaces an earlier list rather than adding to it. An item that failed to convert is missing
    // here, but its error is already recorded.
    field = std::move(names);
  }

  // A run of separators counts as one and yields no empty name: "MESSAGE, _PID\tPRIORITY" gives
  // three names.
  static void SplitNames(std::string_view text, std::vector<std::string>& into) {
    constexpr std::string_view kSeparators = ", \t\n\r";
    size_t at = 0;
    while ((at = text.find_first_not_of(kSeparators, at)) != std::string_view::npos) {
      size_t end = text.find_first_of(kSeparators, at);
      into.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      // After the last name this may be npos; the next search then starts past the end, finds
      // nothing and ends the loop.
      at = end;
    }
  }

  // Field names to one value or a list of values.
  void ValuesByName(const Node* section, std::string_view key, const std::string& path,
                    std::optional<std::map<std::string, std::vector<std::string>>>& field) {
    const Node* node = Member(section, key);
    if (node == nullptr) return;
    if (node->kind != Node::Kind::kMap) {
      errors.push_back("'" + path + "' expected a map, got '" + KindName(node->kind) + "'");
      return;
    }
    std::map<std::string, std::vector<std::string>> entries;
    for (const auto& [name, value] : node->members) {
      const std::string member_path = path + "[" + name + "]";
      if (value.kind == Node::Kind::kList) {
        // Creates the entry before looking at the items, so a name with an empty list stays in the
        // map with no values. A name whose value is null gets no entry.
        std::vector<std::string>& values = entries[name];
        for (size_t i = 0; i < value.items.size(); ++i) {
          if (value.items[i].kind == Node::Kind::kNull) continue;
          if (auto text = TextOf(value.items[i], member_path + "[" + std::to_string(i) + "]")) {
            values.push_back(std::move(*text));
          }
        }
      } else if (value.kind != Node::Kind::kNull) {
        if (auto text = TextOf(value, member_path)) entries[name].push_back(std::move(*text));
      }
    }
    field = std::move(entries);
  }

  // Adds the entries of one map to into; a name already there takes the new value.
  void MergeMatches(const Node& map, const std::string& path, std::map<std::string, std::string>& into) {
    for (const auto& [name, value] : map.members) {
      if (value.kind == Node::Kind::kNull) continue;
      if (auto text = TextOf(value, path + "[" + name + "]")) into[name] = std::move(*text);
    }
  }

  // Starts from what field already holds, so given entries are added to it. A list of maps is
  // merged in order: [{A: 1, B: x}, {A: 2}] gives A=2 and B=x. An empty list yields a map that is
  // present but empty.
  void Matches(const Node* section, const std::string& path, std::optional<std::map<std::string, std::string>>& field) {
    const Node* node = Member(section, "matches");
    if (node == nullptr) return;
    std::map<std::string, std::string> entries = field.value_or(std::map<std::string, std::string>{});
    if (node->kind == Node::Kind::kMap) {
      MergeMatches(*node, path, entries);
    } else if (node->kind == Node::Kind::kList) {
      for (size_t i = 0; i < node->items.size(); ++i) {
        const Node& item = node->items[i];
        if (item.kind == Node::Kind::kNull) continue;
        if (item.kind != Node::Kind::kMap) {
          errors.push_back("'" + path + "[" + std::to_string(i) + "]' expected a map, got '" + KindName(item.kind) +
                           "'");
          // Goes on to the next item, so that one wrong item does not hide errors in those after
          // it.
          continue;
        }
        // The path is passed without the item's index, so a message names matches[A] and not
        // matches[0][A].
        MergeMatches(item, path, entries);
      }
    } else {
      errors.push_back("'" + path + "' expected a map, got '" + KindName(node->kind) + "'");
      return;
    }
    field = std::move(entries);
  }
};

// The checks of key's table row on the value decoded into field: a text
// or an integer, or an optional one when a value was given.
void Check(const SettingKey& key, const void* field, std::vector<std::string>& errors) {
  using Type = SettingKey::Type;
  const std::string path(key.path);
  const std::string* text = nullptr;
  // field carries no type of its own; the casts here must agree with those in Decode for the same
  // row type.
  if (key.type == Type::kText) text = static_cast<const std::string*>(field);
  if (key.type == Type::kOptionalText) {
    const auto& given = *static_cast<const std::optional<std::string>*>(field);
    // An optional text that was not given leaves text null, which skips the checks below.
    if (given) text = &*given;
  }
  const int64_t* number = nullptr;
  if (key.type == Type::kInt) number = static_cast<const int64_t*>(field);
  if (key.type == Type::kOptionalInt || key.type == Type::kOptionalDuration) {
    const auto& given = *static_cast<const std::optional<int64_t>*>(field);
    if (given) number = &*given;
  }
  // text_problem returns the end of a message, or an empty string when the text is acceptable.
  if (text != nullptr && key.text_problem != nullptr) {
    if (std::string problem = key.text_problem(*text); !problem.empty()) errors.push_back("'" + path + "' " + problem);
  }
  // A missing key arrives here as an empty field, so absent and empty text are both refused.
  if (text != nullptr && key.required && text->empty()) errors.push_back("'" + path + "' is required in the section");
  if (number != nullptr && key.below_min != nullptr && *number < key.min) {
    errors.push_back("'" + path + "' is " + std::to_string(*number) + ": " + key.below_min);
  }
  if (number != nullptr && key.above_max != nullptr && *number > key.max) {
    std::string limit = key.above_max;
    // A "{}" in the row's text stands for the limit; the first one is replaced by the number.
    if (size_t at = limit.find("{}"); at != std::string::npos) limit.replace(at, 2, std::to_string(key.max));
    errors.push_back("'" + path + "' is " + std::to_string(*number) + ": " + limit);
  }
}

}  // namespace

// Fields are written as the walk proceeds, so after a failure c may be partly filled and is not to
// be used.
common::Status Decode(const Node& root, Configuration& c) {
  using Type = SettingKey::Type;
  Decoder d;
  // Each section's node in the tree; nullptr when absent or not a map.
  std::map<std::string_view, const Node*> sections = {{"", &root}};
  for (const SettingKey& key : SettingsTable()) {
    auto parent = sections.find(key.Parent());
    const Node* section = parent == sections.end() ? nullptr : parent->second;
    const std::string path(key.path);
    if (key.type == Type::kSection) {
      const Node* node = section == nullptr ? nullptr : d.Section(section, key.Key(), path);
      // A null node is stored too, and everything below it is then skipped without further errors:
      // "pprof: 5" gives one message, not one for each of its keys.
      sections[key.path] = node;
      // Runs before the rows of the section's own keys, which take addresses inside what is
      // created here.
      if (node != nullptr && key.create != nullptr) key.create(c);
      continue;
    }
    // The keys of an absent section are neither decoded nor checked, so a required key is demanded
    // only where its section is given.
    if (section == nullptr) continue;
    void* field = key.field(c);
    switch (key.type) {
      case Type::kBool: d.Bool(section, key.Key(), path, *static_cast<bool*>(field)); break;
      case Type::kInt: d.Int(section, key.Key(), path, *static_cast<int64_t*>(field)); break;
      case Type::kUint: d.Uint(section, key.Key(), path, *static_cast<uint64_t*>(field)); break;
      case Type::kDuration: d.Duration(section, key.Key(), path, *static_cast<int64_t*>(field)); break;
      case Type::kText: d.Text(section, key.Key(), path, *static_cast<std::string*>(field)); break;
      case Type::kMatches:
        d.Matches(section, path, *static_cast<std::optional<std::map<std::string, std::string>>*>(field));
        break;
      case Type::kOptionalInt:
        d.OptionalInt(section, key.Key(), path, *static_cast<std::optional<int64_t>*>(field));
        break;
      case Type::kOptionalDuration:
        d.OptionalDuration(section, key.Key(), path, *static_cast<std::optional<int64_t>*>(field));
        break;
      case Type::kOptionalText:
        d.OptionalText(section, key.Key(), path, *static_cast<std::optional<std::string>*>(field));
        break;
      case Type::kNameList:
        d.NameList(section, key.Key(), path, *static_cast<std::optional<std::vector<std::string>>*>(field));
        break;
      case Type::kValuesByName:
        d.ValuesByName(section, key.Key(), path,
                       *static_cast<std::optional<std::map<std::string, std::vector<std::string>>>*>(field));
        break;
      case Type::kSection: break;
    }
    // Runs even when the key was absent or failed to convert; it then judges the value the field
    // already had.
    Check(key, field, d.errors);
  }
  // The uploader is built from its own section alone.
  c.Uploader.Log.PublishTimeout = c.KelmLinkClient.PublishTimeout;
  const Journal& journal = c.Uploader.Log.Journal;
  // An empty namespace counts as none, so it may stand beside a path.
  if (journal.Namespace && !journal.Namespace->empty() && !journal.Path.empty()) {
    d.errors.push_back(
        "'uploader.log.journal.namespace' cannot be used together with 'uploader.log.journal.path': a namespace "
        "names journals of the local machine, a path names a directory of journal files");
  }
  const auto& delivery = c.Uploader.Log.Delivery;
  if (delivery && delivery->BatchBytes && *delivery->BatchBytes <= Delivery::kMaxBatchBytes) {
    // A batch's message holds the topic too: every full batch would be
    // refused before it is sent.
    const size_t topic = c.Uploader.Log.UploadTopic.size();
    const size_t message = topic + size_t(*delivery->BatchBytes) + kMessageFramingBytes;
    if (message > kMaxMessageBytes) {
      d.errors.push_back("'uploader.log.upload_topic' (" + std::to_string(topic) +
                         " bytes) and 'uploader.log.delivery.batch_bytes' (" + std::to_string(*delivery->BatchBytes) +
                         ") do not fit in one message: with its framing a " + "full batch's message is " +
                         std::to_string(message) + " bytes, more than the " + std::to_string(kMaxMessageBytes) +
                         " a message may hold");
    }
  }
  if (d.errors.empty()) return {};
  // Sorting by text makes the report independent of the table's order.
  std::sort(d.errors.begin(), d.errors.end());
  std::string text = std::to_string(d.errors.size()) + " error(s) decoding:\n\n";
  for (size_t i = 0; i < d.errors.size(); ++i) {
    // The break goes before each line but the first, so the message does not end in a newline.
    if (i > 0) text.push_back('\n');
    text += "* " + d.errors[i];
  }
  return common::Fail(std::move(text));
}

}  // namespace config
