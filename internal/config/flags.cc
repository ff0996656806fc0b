/*
 * Turns command line arguments into a set of values and builds the matching usage text. ParseFlags
 * reads from the front until the first argument that is not a flag, and returns early on an error
 * or a request for help. It neither prints nor exits, so the caller has to look at the result's
 * kind before using the values.
 */
#include "internal/config/flags.h"

#include <optional>

#include "internal/common/quote.h"

namespace config {
namespace {

// Starts from a fresh result, so values read before the error are dropped.
FlagParse Failed(std::string message) {
  FlagParse result;
  result.kind = FlagParse::Kind::kError;
  result.error = std::move(message);
  return result;
}

// A boolean flag's value after "=", as the strconv forms are read.
std::optional<bool> ParseBoolValue(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

void AppendEntry(std::string& text, std::string_view name, std::string_view usage) {
  text.append("  -").append(name).append("\n    \t").append(usage).append("\n");
}

}  // namespace

FlagParse ParseFlags(std::span<const char* const> args) {
  FlagParse result;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // An empty argument, a lone - or a plain word ends the flags; what follows is left unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      minuses = 2;
    }
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failed("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    // The split is at the first =, so -cp=a=b gives a=b, and -cp= gives an empty value without
    // taking the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    bool* flag = nullptr;
    if (name == "check") flag = &result.values.Check;
    if (name == "check-broker") flag = &result.values.CheckBroker;
    if (name == "version") flag = &result.values.Version;
    if (flag != nullptr) {
      // A boolean does not take the next argument: in "-check false" the flag becomes true and
      // parsing stops at false.
      std::optional<bool> set = has_value ? ParseBoolValue(value) : std::optional<bool>(true);
      if (!set) {
        return Failed("invalid boolean value " + common::Quote(value) + " for -" + std::string(name) + ": parse error");
      }
      *flag = *set;
      continue;
    }
    std::string* target = nullptr;
    if (name == "cp") {
      target = &result.values.ConfigPath;
    } else if (name == "cn") {
      target = &result.values.ConfigName;
    } else if (name == "h" || name == "help") {
      result.kind = FlagParse::Kind::kHelp;
      return result;
    } else {
      return Failed("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i == args.size()) return Failed("flag needs an argument: -" + std::string(name));
      // i already points past the flag. The next argument is taken whatever it looks like, so "-cp
      // -check" makes -check the path.
      value = args[i++];
    }
    target->assign(value);
  }
  return result;
}

std::string UsageText(std::string_view program_name) {
  std::string text = "Usage of ";
  text.append(program_name).append(":\n");
  AppendEntry(text, "check",
              "check the settings and every file they name, print what was found, and exit: 0 when all is well, "
              "2 otherwise");
  AppendEntry(text, "check-broker",
              "with -check, also connect to the broker (the TLS handshake; nothing is published)");
  text += "  -cn string\n";
  // The defaults are read from a fresh CommandLine, so this text follows when they change.
  text += "    \tconfig file name, e.g. \"config\", excluding the suffix (default " +
          common::Quote(CommandLine{}.ConfigName) + ")\n";
  text += "  -cp string\n";
  text += "    \tconfig file path, e.g. \"/etc\" (default " + common::Quote(CommandLine{}.ConfigPath) + ")\n";
  AppendEntry(text, "version", "print the name, version and build, and exit");
  return text;
}

}  // namespace config
