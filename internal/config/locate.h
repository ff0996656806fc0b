// Finding the configuration file from the -cp and -cn flags.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace config {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// Replaces $NAME and ${NAME} with the variable's value (empty when unset).
std::string ExpandEnv(std::string_view text, const EnvLookup& env);

// Lexically cleans a path: repeated slashes collapsed, "." dropped, ".."
// resolved, no trailing slash.
std::string CleanPath(std::string_view path);

// The search directory made from -cp: expanded, made absolute against the
// working directory and cleaned. nullopt for an empty -cp (no directory).
std::optional<std::string> SearchDirectory(std::string_view cp, const EnvLookup& env);

// The path of the configuration file: in dir, base name plus each known
// suffix in turn, then the base name alone; the first that exists and is not
// a directory. Fails with "Config File %q Not Found in %q".
common::Result<std::string> FindConfigFile(const std::optional<std::string>& dir, std::string_view base_name);

}  // namespace config
