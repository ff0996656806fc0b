#include "internal/config/load.h"

#include <unistd.h>

#include "internal/common/log.h"
#include "internal/common/read_file.h"
#include "internal/config/decode.h"
#include "internal/config/dump.h"
#include "internal/config/flags.h"
#include "internal/config/locate.h"
#include "internal/config/overlay.h"
#include "internal/config/tree.h"

namespace config {
namespace {

// Settings files are small; a larger file is refused rather than read into
// memory whole.
constexpr size_t kMaxConfigBytes = 64 << 20;

[[noreturn]] void ExitWithUsage(std::string_view program, std::string_view error_line, int status) {
  std::string text;
  if (!error_line.empty()) text.append(error_line).push_back('\n');
  text += UsageText(program);
  // The process ends next; a standard error that cannot be written leaves
  // nothing else to tell.
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
  ::_exit(status);
}

}  // namespace

common::Status NewConfiguration(Configuration& destination, std::span<const char* const> args) {
  std::string_view program = args.empty() ? "kelm-bot" : args[0];
  FlagParse flags = ParseFlags(args.empty() ? args : args.subspan(1));
  if (flags.kind == FlagParse::Kind::kHelp) ExitWithUsage(program, "", 0);
  if (flags.kind == FlagParse::Kind::kError) ExitWithUsage(program, flags.error, 2);

  const char* kReadPhrase = "fail to read the configuration file";
  auto directory = SearchDirectory(flags.values.ConfigPath, ProcessEnv);
  std::string base = flags.values.ConfigName.empty() ? "config" : flags.values.ConfigName;
  auto path = FindConfigFile(directory, base);
  if (!path) return common::Fail(common::Error::Wrap(kReadPhrase, path.error()));
  auto text = common::ReadWholeFile(*path, kMaxConfigBytes);
  if (!text) return common::Fail(common::Error::Wrap(kReadPhrase, text.error()));
  auto tree = ParseSettings(*text);
  if (!tree) return common::Fail(common::Error::Wrap(kReadPhrase, tree.error()));

  ApplyEnvironment(*tree, ProcessEnv);
  if (auto decoded = Decode(*tree, destination); !decoded) {
    return common::Fail(common::Error::Wrap("fail to unmarshal the configuration file", decoded.error()));
  }
  common::Log(DumpJson(destination));
  return {};
}

}  // namespace config
