// Fuzzes the settings: YAML parsing, the environment overlay and decoding,
// then the dump, which must always be valid JSON. The input is the YAML
// text; after a line "%%env" come NAME=VALUE lines for the environment.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "internal/config/decode.h"
#include "internal/config/dump.h"
#include "internal/config/overlay.h"
#include "internal/config/tree.h"
#include "test/support/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string yaml = input;
  std::map<std::string, std::string> env;
  if (size_t at = input.find("\n%%env\n"); at != std::string::npos) {
    yaml = input.substr(0, at);
    std::string rest = input.substr(at + 7);
    size_t line_start = 0;
    while (line_start < rest.size()) {
      size_t end = rest.find('\n', line_start);
      if (end == std::string::npos) end = rest.size();
      std::string line = rest.substr(line_start, end - line_start);
      if (size_t eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
      line_start = end + 1;
    }
  }
  auto tree = config::ParseSettings(yaml);
  if (!tree) {
    if (tree.error().message().rfind("While parsing config: ", 0) != 0) __builtin_trap();
    return 0;
  }
  config::ApplyEnvironment(*tree, [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  config::Configuration c;
  auto decoded = config::Decode(*tree, c);
  if (!decoded && decoded.error().message().find(" error(s) decoding:\n\n* ") == std::string::npos) __builtin_trap();
  if (!testsupport::IsValidJson(config::DumpJson(c))) __builtin_trap();
  return 0;
}
