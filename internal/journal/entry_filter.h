// Which journal entries are skipped, and which of an entry's fields its
// payload keeps.
//
// An entry is excluded when any of its data objects is one of the listed
// NAME=value pairs (names and values compare as raw bytes). Of the other
// entries, a field is kept when the include list is empty or names it, and
// the drop list does not. Immutable once built: any thread may use it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

class EntryFilter {
 public:
  // Excludes nothing and keeps every field.
  EntryFilter() = default;
  EntryFilter(const std::map<std::string, std::vector<std::string>>& exclude, std::vector<std::string> include,
              std::vector<std::string> drop);

  // Whether the filter lets every entry and field through untouched.
  bool PassesEverything() const { return excluded_.empty() && include_.empty() && drop_.empty(); }
  bool ExcludesNothing() const { return excluded_.empty(); }
  // Whether the datum name=value excludes the entry holding it.
  bool Excludes(std::string_view name, std::string_view value) const;
  // Whether the payload keeps the field name.
  bool Keeps(std::string_view name) const;

 private:
  struct ExcludedValues {
    std::string name;
    std::vector<std::string> values;  // sorted
  };

  std::vector<ExcludedValues> excluded_;  // a handful of names, looked at in turn
  std::vector<std::string> include_;      // sorted; empty: every field
  std::vector<std::string> drop_;         // sorted
};

}  // namespace journal
