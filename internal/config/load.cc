/*
 * Turns the program's arguments into a filled Configuration, in a fixed sequence: flags, file
 * search, reading, parsing, environment overlay, decoding, log output. Help, version and flag
 * errors leave the process before any file is touched. Each later step works on the previous one's
 * result, and the first failure is wrapped with a phrase for its stage and returned.
 */
#include "internal/config/load.h"

#include <unistd.h>

#include "internal/common/log.h"
#include "internal/common/read_file.h"
#include "internal/common/version.h"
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

// Uses _exit, so no destructors or exit handlers run and buffered stdio output is not flushed; the
// text therefore goes straight to the descriptor.
[[noreturn]] void WriteAndExit(int fd, const std::string& text, int status) {
  // The process ends next; an output that cannot be written leaves
  // nothing else to tell.
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::_exit(status);
}

// An empty error_line, as for help, prints the usage alone; otherwise the message comes first on
// its own line. Both cases write to standard error.
[[noreturn]] void ExitWithUsage(std::string_view program, std::string_view error_line, int status) {
  std::string text;
  if (!error_line.empty()) text.append(error_line).push_back('\n');
  text += UsageText(program);
  WriteAndExit(STDERR_FILENO, text, status);
}

}  // namespace

common::Status NewConfiguration(Configuration& destination, std::span<const char* const> args, LoadNotes* notes) {
  LoadNotes unused;
  // From here on notes can be written without a null test.
  if (notes == nullptr) notes = &unused;
  std::string_view program = args.empty() ? "kelm-bot" : args[0];
  FlagParse flags = ParseFlags(args.empty() ? args : args.subspan(1));
  if (flags.kind == FlagParse::Kind::kHelp) ExitWithUsage(program, "", 0);
  if (flags.kind == FlagParse::Kind::kError) ExitWithUsage(program, flags.error, 2);
  if (flags.values.Version) {
    WriteAndExit(STDOUT_FILENO, std::string("kelm-bot ") + common::kVersion + " (build " + common::kBuild + ")\n", 0);
  }
  notes->command_line = flags.values;

  const char* kReadPhrase = "fail to read the configuration file";
  auto directory = SearchDirectory(flags.values.ConfigPath, ProcessEnv);
  // An explicit empty -cn falls back to the default name, whereas an empty -cp means no directory
  // and makes the search below fail.
  std::string base = flags.values.ConfigName.empty() ? "config" : flags.values.ConfigName;
  auto path = FindConfigFile(directory, base);
  if (!path) return common::Fail(common::Error::Wrap(kReadPhrase, path.error()));
  notes->file = *path;
  auto text = common::ReadWholeFile(*path, kMaxConfigBytes);
  if (!text) return common::Fail(common::Error::Wrap(kReadPhrase, text.error()));
  auto tree = ParseSettings(*text);
  if (!tree) return common::Fail(common::Error::Wrap(kReadPhrase, tree.error()));

  // Must run before the overlay, which removes null values and empty mappings: an unknown key
  // holding one of those would no longer be found.
  notes->unknown_keys = FindUnknownKeys(*tree);
  ApplyEnvironment(*tree, ProcessEnv);
  if (auto decoded = Decode(*tree, destination); !decoded) {
    return common::Fail(common::Error::Wrap("fail to unmarshal the configuration file", decoded.error()));
  }
  common::Log(DumpJson(destination));
  if (!notes->unknown_keys.empty()) common::Log(UnknownKeysLine(notes->unknown_keys));
  return {};
}

}  // namespace config
