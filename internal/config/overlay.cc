#include "internal/config/overlay.h"

#include <optional>
#include <string>

namespace config {
namespace {

std::string VariableName(const std::string& path) {
  std::string name = "KELM_" + path;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// The same name with "__" for each ".": a name systemd's Environment= and
// the shells accept.
std::string UnderscoredName(const std::string& dotted) {
  std::string name;
  name.reserve(dotted.size() + 8);
  for (char c : dotted) {
    if (c == '.') {
      name += "__";
    } else {
      name += c;
    }
  }
  return name;
}

// The value of the setting's or section's variable: the dotted name, else
// the underscored one; set and non-empty, or nullopt.
std::optional<std::string> VariableValue(const EnvLookup& env, const std::string& path) {
  std::string dotted = VariableName(path);
  if (auto value = env(dotted); value && !value->empty()) return value;
  if (dotted.find('.') == std::string::npos) return std::nullopt;
  if (auto value = env(UnderscoredName(dotted)); value && !value->empty()) return value;
  return std::nullopt;
}

// Overlays the members of map, whose path is path; section_dropped tells
// whether a variable of an enclosing section is set.
void OverlayMap(Node& map, const std::string& path, bool section_dropped, const EnvLookup& env) {
  std::vector<Member> kept;
  kept.reserve(map.members.size());
  for (auto& [key, value] : map.members) {
    std::string child_path = path.empty() ? key : path + "." + key;
    if (value.kind == Node::Kind::kMap && !value.members.empty()) {
      bool dropped_here = section_dropped || VariableValue(env, child_path).has_value();
      OverlayMap(value, child_path, dropped_here, env);
      if (!value.members.empty()) kept.emplace_back(std::move(key), std::move(value));
      continue;
    }
    if (value.kind == Node::Kind::kMap) continue;  // an empty mapping is no setting
    if (auto own = VariableValue(env, child_path)) {
      kept.emplace_back(std::move(key), Node::Text(std::move(*own)));
      continue;
    }
    if (section_dropped || value.kind == Node::Kind::kNull) continue;
    kept.emplace_back(std::move(key), std::move(value));
  }
  map.members = std::move(kept);
}

}  // namespace

void ApplyEnvironment(Node& root, const EnvLookup& env) { OverlayMap(root, "", false, env); }

}  // namespace config
