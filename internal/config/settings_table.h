// The one table of settings: every section and setting of the record in
// dump order, with its key path, its type, where it lives in the record and
// the values it may take. Decoding (decode.cc) and the dump (dump.cc) both
// walk it, so a key is spelled once, here.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "internal/config/settings.h"

namespace config {

struct SettingKey {
  enum class Type {
    kSection,
    kBool,
    kInt,
    kUint,
    kDuration,
    kText,
    kMatches,           // optional<map<string, string>>; "null" in the dump when absent
    kOptionalInt,       // optional<int64_t>; left out of the dump when absent
    kOptionalDuration,  // optional<int64_t> nanoseconds; left out of the dump when absent
    kOptionalText,      // optional<string>; left out of the dump when absent
    kNameList,          // optional<vector<string>>; left out of the dump when absent
    kValuesByName,      // optional<map<string, vector<string>>>; left out of the dump when absent
  };

  std::string_view path;  // "uploader.log.delivery.rate"; "" is the root
  Type type;
  // The field, for settings. In a record whose enclosing optional sections
  // exist (decoding creates them as it finds them in the file).
  void* (*field)(Configuration&) = nullptr;
  const void* (*view)(const Configuration&) = nullptr;
  // Optional sections only: creates the section in the record, and tells
  // whether it is there. Sections without them always exist.
  void (*create)(Configuration&) = nullptr;
  bool (*present)(const Configuration&) = nullptr;
  // Integers only (a value given, for optional ones): the least value allowed and what a smaller one means.
  int64_t min = std::numeric_limits<int64_t>::min();
  const char* below_min = nullptr;
  // Integers only: the largest value allowed and what that limit is; "{}"
  // in the text stands for the value of max.
  int64_t max = std::numeric_limits<int64_t>::max();
  const char* above_max = nullptr;
  // Text only: the section must give a non-empty value.
  bool required = false;
  // Text only (a value given, for optional text): what is wrong with a value given ("is not valid UTF-8"),
  // or "" when nothing is.
  std::string (*text_problem)(std::string_view value) = nullptr;

  // The last element of the path.
  std::string_view Key() const {
    size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? path : path.substr(dot + 1);
  }
  // The enclosing section's path ("" for top-level keys).
  std::string_view Parent() const {
    size_t dot = path.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
  }
};

// Every key, parents before their members, members in dump order.
std::span<const SettingKey> SettingsTable();

}  // namespace config
