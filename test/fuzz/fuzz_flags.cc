// Fuzzes the command-line parser: the input is the argument vector, its
// arguments separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/config/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(current);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  config::FlagParse parsed = config::ParseFlags(argv);
  if (parsed.kind == config::FlagParse::Kind::kError && parsed.error.empty()) __builtin_trap();
  (void)config::UsageText(args[0]);
  return 0;
}
