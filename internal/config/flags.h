// The command line: -cp and -cn say where the settings file lies; -check
// and -version ask for a report instead of the service.
#pragma once

#include <span>
#include <string>

namespace config {

struct CommandLine {
  std::string ConfigPath = "/etc/kelm-bot";  // -cp
  std::string ConfigName = "config";         // -cn
  bool Check = false;                        // -check
  bool CheckBroker = false;                  // -check-broker
  bool Version = false;                      // -version
};

// Outcome of parsing the arguments after the program's name.
struct FlagParse {
  enum class Kind { kOk, kHelp, kError };
  Kind kind = Kind::kOk;
  std::string error;  // the one-line message, for kError
  CommandLine values;
};

// Parses args (without the program's name). Parsing stops at the first
// non-flag argument or just after "--"; the rest is ignored. -check,
// -check-broker and -version are boolean flags: alone they mean true, and a value is given
// only after "=" (-check=false), never in the next argument.
FlagParse ParseFlags(std::span<const char* const> args);

// The usage text for the program invoked as program_name.
std::string UsageText(std::string_view program_name);

}  // namespace config
