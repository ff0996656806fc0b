#include "internal/config/unknown_keys.h"

#include <algorithm>
#include <string_view>

#include "internal/config/settings_table.h"

namespace config {
namespace {

// Edits (insertions, deletions, substitutions) that turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const SettingKey* Known(std::string_view path) {
  for (const SettingKey& key : SettingsTable()) {
    if (key.path == path) return &key;
  }
  return nullptr;
}

std::string Nearest(std::string_view path) {
  std::string_view best;
  size_t best_distance = SIZE_MAX;
  for (const SettingKey& key : SettingsTable()) {
    if (key.path.empty()) continue;
    size_t distance = EditDistance(path, key.path);
    if (distance < best_distance) {
      best = key.path;
      best_distance = distance;
    }
  }
  return std::string(best);
}

void Walk(const Node& map, const std::string& path, std::vector<UnknownKey>& found) {
  for (const auto& [key, value] : map.members) {
    std::string child = path.empty() ? key : path + "." + key;
    const SettingKey* known = Known(child);
    if (known == nullptr) {
      found.push_back({child, Nearest(child)});
      continue;
    }
    if (known->type == SettingKey::Type::kSection && value.kind == Node::Kind::kMap) Walk(value, child, found);
  }
}

}  // namespace

std::vector<UnknownKey> FindUnknownKeys(const Node& root) {
  std::vector<UnknownKey> found;
  Walk(root, "", found);
  return found;
}

std::string UnknownKeysLine(const std::vector<UnknownKey>& keys) {
  std::string line = "settings not known, ignored:";
  for (size_t i = 0; i < keys.size(); ++i) {
    line += i == 0 ? " " : ", ";
    line += keys[i].path + " (nearest known: " + keys[i].nearest + ")";
  }
  return line;
}

}  // namespace config
