/*
 * Finds the settings file from a directory text and a base name. SearchDirectory expands
 * variables, makes the result absolute and cleans it; FindConfigFile then probes that directory
 * for one candidate after another. Expansion and cleaning work on text alone, and variables come
 * through the EnvLookup passed in, so only the working directory and stat calls depend on the
 * machine.
 */
#include "internal/config/locate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "internal/common/quote.h"

namespace config {
namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string WorkingDirectory() {
  std::vector<char> buffer(4096);
  // getcwd reports ERANGE when the path does not fit, so the buffer doubles and the call is
  // repeated; another error falls back to the root.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// The order is the precedence: with config.json and config.yaml both present, config.json wins.
constexpr const char* kSuffixes[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                     "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Follows symbolic links, and accepts whatever exists and is not a directory.
bool IsRegularCandidate(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;  // unreadable status counts as absent
  return !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string ExpandEnv(std::string_view text, const EnvLookup& env) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A "$" at the very end has no name after it and stays as it is.
    if (text[i] != '$' || i + 1 == text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    std::string_view name;
    size_t next;
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      // Without a closing brace only the "$" is copied and scanning goes on at the "{", so a later
      // $NAME is still replaced.
      if (close == std::string_view::npos) {
        out.push_back(text[i++]);
        continue;
      }
      name = text.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      size_t end = i + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      if (end == i + 1) {
        out.push_back(text[i++]);
        continue;
      }
      name = text.substr(i + 1, end - i - 1);
      next = end;
    }
    // The value is appended without being scanned again, so a "$" inside it stays literal.
    if (auto value = env(std::string(name))) out += *value;
    i = next;
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> elements;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // ".." cancels the preceding name, but not a kept "..". In "a/../../b" the first removes a,
      // the second is kept, and the result is "../b". Under a root with nothing left to remove it
      // is dropped, so "/.." becomes "/".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elements.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elements[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::optional<std::string> SearchDirectory(std::string_view cp, const EnvLookup& env) {
  if (cp.empty()) return std::nullopt;
  std::string expanded = ExpandEnv(cp, env);
  // Tested after expansion because a variable may supply the leading slash, as in "$HOME/etc". A
  // text that expands to nothing becomes the working directory.
  if (expanded.empty() || expanded[0] != '/') expanded = WorkingDirectory() + "/" + expanded;
  return CleanPath(expanded);
}

common::Result<std::string> FindConfigFile(const std::optional<std::string>& dir, std::string_view base_name) {
  if (dir) {
    std::string stem = *dir + "/" + std::string(base_name);
    for (const char* suffix : kSuffixes) {
      std::string candidate = stem + "." + suffix;
      if (IsRegularCandidate(candidate)) return candidate;
    }
    // Tried last, which lets -cn carry the full file name, such as "config.yaml".
    if (IsRegularCandidate(stem)) return stem;
  }
  std::string locations = "[" + dir.value_or("") + "]";
  return common::Fail("Config File " + common::Quote(base_name) + " Not Found in " + common::Quote(locations));
}

}  // namespace config
