#include "internal/config/overlay.h"

namespace config {
namespace {

std::string VariableName(const std::string& path) {
  std::string name = "KELM_" + path;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

bool IsSetAndNonEmpty(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  return value && !value->empty();
}

// Overlays the members of map, whose path is path; section_dropped tells
// whether a variable of an enclosing section is set.
void OverlayMap(Node& map, const std::string& path, bool section_dropped, const EnvLookup& env) {
  std::vector<Member> kept;
  kept.reserve(map.members.size());
  for (auto& [key, value] : map.members) {
    std::string child_path = path.empty() ? key : path + "." + key;
    if (value.kind == Node::Kind::kMap && !value.members.empty()) {
      bool dropped_here = section_dropped || IsSetAndNonEmpty(env, VariableName(child_path));
      OverlayMap(value, child_path, dropped_here, env);
      if (!value.members.empty()) kept.emplace_back(std::move(key), std::move(value));
      continue;
    }
    if (value.kind == Node::Kind::kMap) continue;  // an empty mapping is no setting
    if (auto own = env(VariableName(child_path)); own && !own->empty()) {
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
