#include "internal/config/unknown_keys.h"

#include <algorithm>
#include <string_view>
#include <utility>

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

std::string_view LastKey(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

std::string_view ParentOf(std::string_view path) {
  size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
}

// The known key most like path: its own name spelt most alike, a key in
// the same section before one elsewhere (a misspelling is likelier than a
// key in the wrong section), then the whole path most alike.
std::string Nearest(std::string_view path) {
  constexpr size_t kElsewhere = 3;  // counts as this many edits of the name, halved
  std::string_view best;
  std::pair<size_t, size_t> best_score{SIZE_MAX, SIZE_MAX};
  for (const SettingKey& key : SettingsTable()) {
    if (key.path.empty()) continue;
    size_t name = 2 * EditDistance(LastKey(path), key.Key()) + (key.Parent() == ParentOf(path) ? 0 : kElsewhere);
    std::pair<size_t, size_t> score{name, EditDistance(path, key.path)};
    if (score < best_score) {
      best = key.path;
      best_score = score;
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
