/*
 * Answers which entries and fields pass by binary search in lists that the constructor sorts
 * first, as the searches need that order.
 */
#include "internal/journal/entry_filter.h"

#include <algorithm>

namespace journal {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

bool Holds(const std::vector<std::string>& sorted, std::string_view text) {
  return std::binary_search(sorted.begin(), sorted.end(), text, std::less<>());
}

}  // namespace

EntryFilter::EntryFilter(const std::map<std::string, std::vector<std::string>>& exclude,
                         std::vector<std::string> include, std::vector<std::string> drop)
    : include_(Sorted(std::move(include))), drop_(Sorted(std::move(drop))) {
  for (const auto& [name, values] : exclude) {
    // A name listed without values excludes nothing; skipping it keeps excluded_ empty, so
    // PassesEverything can still hold.
    if (!values.empty()) excluded_.push_back({name, Sorted(values)});
  }
}

bool EntryFilter::Excludes(std::string_view name, std::string_view value) const {
  for (const ExcludedValues& excluded : excluded_) {
    // Names come from a map's keys, so no later element can match.
    if (excluded.name == name) return Holds(excluded.values, value);
  }
  return false;
}

bool EntryFilter::Keeps(std::string_view name) const {
  // The drop list wins: include {A, B} with drop {B} keeps only A.
  if (!include_.empty() && !Holds(include_, name)) return false;
  return drop_.empty() || !Holds(drop_, name);
}

}  // namespace journal
