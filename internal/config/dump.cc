/*
 * Walks the settings table once, in its order, and appends to a growing string, so no tree of the
 * document is built. DumpJson keeps a stack of the open section paths and compares it with an
 * entry's parent to decide how many objects to close first. IndentWriter knows nothing of
 * sections: it tracks the depth and whether the current object is still empty, so each Open needs
 * its own Close.
 */
#include "internal/config/dump.h"

#include <vector>

#include "internal/common/json_string.h"
#include "internal/config/settings_table.h"

namespace config {
namespace {

// Writes the members of one object; Open and Close manage indentation and
// the commas between members.
class IndentWriter {
 public:
  std::string out;

  void Open(std::string_view key) {
    Key(key);
    out += "{";
    ++depth_;
    first_ = true;
  }
  // An object that got no member stays on one line as {}. Clearing first_ afterwards is meant for
  // the parent, which now holds at least this object, so its next member gets a comma.
  void Close() {
    --depth_;
    if (!first_) {
      out.push_back('\n');
      Indent();
    }
    out += "}";
    first_ = false;
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out += value ? "true" : "false";
  }
  void Int(std::string_view key, int64_t value) {
    Key(key);
    out += std::to_string(value);
  }
  void Uint(std::string_view key, uint64_t value) {
    Key(key);
    out += std::to_string(value);
  }
  void Text(std::string_view key, std::string_view value) {
    Key(key);
    common::AppendJsonString(out, value);
  }
  // An array of texts, an item a line.
  void Texts(std::string_view key, const std::vector<std::string>& texts) {
    Key(key);
    out += "[";
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out.push_back(',');
      out.push_back('\n');
      ++depth_;
      Indent();
      --depth_;
      common::AppendJsonString(out, texts[i]);
    }
    if (!texts.empty()) {
      out.push_back('\n');
      Indent();
    }
    out += "]";
  }
  void Raw(std::string_view key, std::string_view json) {
    Key(key);
    out += json;
  }

 private:
  void Indent() { out.append(size_t(depth_) * 4, ' '); }
  // Writes the separator, line break, indent and key of the next member;
  // an empty key is the root object.
  void Key(std::string_view key) {
    // The root is told by depth, not by the empty key, so a map entry with an empty name still
    // gets its key written inside its object.
    if (depth_ == 0) return;
    if (!first_) out.push_back(',');
    out.push_back('\n');
    Indent();
    common::AppendJsonString(out, key);
    out += ": ";
    first_ = false;
  }

  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

std::string DumpJson(const Configuration& c) {
  using Type = SettingKey::Type;
  IndentWriter w;
  w.Open("");
  std::vector<std::string_view> open = {""};  // the sections being written
  std::string_view absent;                    // an optional section left out, with its members
  for (const SettingKey& key : SettingsTable()) {
    // The dot test keeps an absent section a.log from hiding a sibling a.logs that merely shares
    // its prefix.
    if (!absent.empty() && key.path.starts_with(absent) && key.path.size() > absent.size() &&
        key.path[absent.size()] == '.') {
      continue;
    }
    // Going from a member of uploader.log to downloader, whose parent is the root, closes two
    // objects. The table has to list a section ahead of its members and keep them together, since
    // a parent missing from the stack would empty it.
    while (open.back() != key.Parent()) {
      w.Close();
      open.pop_back();
    }
    if (key.type == Type::kSection) {
      if (key.present != nullptr && !key.present(c)) {
        absent = key.path;
        continue;
      }
      w.Open(key.Key());
      open.push_back(key.path);
      continue;
    }
    // The casts below hold only while the entry's type matches the field that view points at.
    const void* field = key.view(c);
    switch (key.type) {
      case Type::kBool: w.Bool(key.Key(), *static_cast<const bool*>(field)); break;
      case Type::kInt:
      case Type::kDuration: w.Int(key.Key(), *static_cast<const int64_t*>(field)); break;
      case Type::kUint: w.Uint(key.Key(), *static_cast<const uint64_t*>(field)); break;
      case Type::kText: w.Text(key.Key(), *static_cast<const std::string*>(field)); break;
      case Type::kMatches: {
        const auto& matches = *static_cast<const std::optional<std::map<std::string, std::string>>*>(field);
        // Unlike the other optionals, which leave out their key, absent matches are written as
        // null.
        if (!matches) {
          w.Raw(key.Key(), "null");
          break;
        }
        w.Open(key.Key());
        for (const auto& [name, value] : *matches) w.Text(name, value);
        w.Close();
        break;
      }
      case Type::kOptionalInt:
      case Type::kOptionalDuration: {
        const auto& number = *static_cast<const std::optional<int64_t>*>(field);
        if (number) w.Int(key.Key(), *number);
        break;
      }
      case Type::kOptionalText: {
        const auto& text = *static_cast<const std::optional<std::string>*>(field);
        if (text) w.Text(key.Key(), *text);
        break;
      }
      case Type::kNameList: {
        const auto& names = *static_cast<const std::optional<std::vector<std::string>>*>(field);
        if (names) w.Texts(key.Key(), *names);
        break;
      }
      case Type::kValuesByName: {
        const auto& values = *static_cast<const std::optional<std::map<std::string, std::vector<std::string>>>*>(field);
        if (!values) break;
        w.Open(key.Key());
        for (const auto& [name, list] : *values) w.Texts(name, list);
        w.Close();
        break;
      }
      case Type::kSection: break;
    }
  }
  while (!open.empty()) {
    w.Close();
    open.pop_back();
  }
  // A member of a local is not moved implicitly on return, so the explicit move saves copying the
  // text.
  return std::move(w.out);
}

}  // namespace config
