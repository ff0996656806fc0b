/*
 * Turns loaded settings into a printed list of findings and an exit status, in a fixed order:
 * broker, state file, journal, silent settings, metrics. RunCheck owns one Report and lends it to
 * the check functions, which return nothing: a failed step is recorded there and the next one
 * still runs. Only settings that failed to load end the run early. The broker step also fills the
 * process-wide link client.
 */
#include "cmd/kelm-bot/check.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/clients/clients.h"
#include "internal/common/log.h"
#include "internal/delivery/state_file.h"
#include "internal/journal/follower.h"
#include "internal/uploader/log_uploader.h"
#include "internal/uploader/silent_settings.h"

namespace kelmbot {
namespace {

// Counts while it prints and keeps no text, so the order of the calls is the order of the output.
class Report {
 public:
  void Ok(const std::string& text) { Line("ok: ", text); }
  void Warning(const std::string& text) {
    ++warnings_;
    Line("warning: ", text);
  }
  void Problem(const std::string& text) {
    ++problems_;
    Line("problem: ", text);
  }
  // Call last. The flush is needed because main hands the result to _exit, which does not write
  // out stdio buffers; with output going to a pipe, the lines would be lost. Three warnings and no
  // problem give 0, one problem gives 2.
  int Finish() {
    std::printf("%d problem(s), %d warning(s)\n", problems_, warnings_);
    std::fflush(stdout);
    return problems_ == 0 ? 0 : 2;
  }

 private:
  static void Line(const char* kind, const std::string& text) { std::printf("%s%s\n", kind, text.c_str()); }
  int problems_ = 0;
  int warnings_ = 0;
};

// Path wins when a namespace is set too. An absent namespace and an empty one read the same, as
// the local journal.
std::string JournalName(const config::Journal& journal) {
  if (!journal.Path.empty()) return "journal directory " + journal.Path;
  std::string space = journal.Namespace.value_or("");
  if (space == "*") return "the local journal, every namespace";
  return space.empty() ? "the local journal" : "the local journal's namespace " + space;
}

// How long -check-broker waits for the connection.
constexpr std::chrono::seconds kConnectWithin{10};

// InitClients takes its settings from config::Global(), while link only supplies the wording here,
// so the caller must pass that same configuration, as main does.
void CheckBroker(const config::KelmLinkClient& link, bool contact, Report& report) {
  auto made = clients::InitClients();
  if (!made) {
    report.Problem(made.error().message());
    return;
  }
  std::string trust;
  if (link.Tls) {
    trust = "trusting " + (link.Tls->CaFile.empty() ? pubsub::TrustFilePath() : link.Tls->CaFile);
    // A certificate implies a key at this point: LoadTlsFiles, run by InitClients above, refuses
    // one without the other.
    if (!link.Tls->CertFile.empty()) trust += ", presenting " + link.Tls->CertFile + " with " + link.Tls->KeyFile;
  } else {
    trust = "trusting " + pubsub::TrustFilePath();
  }
  if (!contact) {
    report.Ok("broker " + link.BrokerAddress() + ", " + trust + " (read and parsed; the broker is not contacted)");
    return;
  }
  // Files and connection get a line each, so a broker that stays away for the whole wait still
  // leaves the good news about the files.
  report.Ok("broker " + link.BrokerAddress() + ", " + trust + " (read and parsed)");
  if (auto connected = clients::LinkClient->WaitForConnection(kConnectWithin); !connected) {
    report.Problem("broker " + link.BrokerAddress() + ": " + connected.error().message());
  } else {
    report.Ok("broker " + link.BrokerAddress() + ": connected, TLS handshake done (nothing published)");
  }
}

void CheckStateFile(const config::Delivery& delivery, Report& report) {
  // Before the first start the unit's StateDirectory= has not made the
  // directory yet; its parent being there is as far as can be told.
  std::filesystem::path directory = std::filesystem::path(delivery.StateFile).parent_path();
  std::error_code error;
  // With /var/lib/kelm-bot/state, a missing kelm-bot under an existing /var/lib gives the warning.
  // A bare file name, a missing parent or a failed lookup goes on to Inspect instead, whose answer
  // then decides. The error_code overloads keep a denied lookup from throwing.
  if (!directory.empty() && !std::filesystem::exists(directory, error) && !error &&
      std::filesystem::is_directory(directory.parent_path(), error)) {
    report.Warning("state file " + delivery.StateFile + ": directory " + directory.string() +
                   " does not exist yet; the service cannot start until it does (the shipped unit's "
                   "StateDirectory=kelm-bot makes /var/lib/kelm-bot at each start)");
    return;
  }
  auto saved = delivery::StateFile::Inspect(delivery.StateFile);
  if (!saved) {
    report.Problem(saved.error().message());
  } else if (*saved) {
    report.Ok("state file " + delivery.StateFile + ": its directory may be written; it resumes after " + **saved);
  } else {
    report.Ok("state file " + delivery.StateFile + ": its directory may be written; no resume point saved yet");
  }
}

void CheckJournal(const config::LogUploader& uploader, Report& report) {
  // The reader settings are derived from the uploader's, so its matches count here. A newest time
  // of 0 means no entry passed them.
  auto newest = journal::NewestEntryRealtimeUsec(uploader::ReaderSettingsFor(uploader));
  std::string name = JournalName(uploader.Journal);
  if (!newest) {
    report.Problem(name + ": " + newest.error().message());
  } else if (*newest == 0) {
    report.Warning(name + ": opened; it holds no entry the matches let through (yet)");
  } else {
    report.Ok(name + ": opened; its newest entry is of " + common::LocalTime(*newest));
  }
}

}  // namespace

int RunCheck(const config::Configuration& settings, const config::LoadNotes& notes, const common::Status& loaded) {
  Report report;
  if (!loaded) {
    report.Problem(loaded.error().message());
    return report.Finish();
  }
  report.Ok("settings " + notes.file + ": read and decoded");
  // Loading succeeds despite unknown keys, but each counts as a problem, so one misspelt key makes
  // the exit status 2.
  for (const auto& key : notes.unknown_keys) {
    report.Problem("setting " + key.path + " is not known and would be ignored (nearest known: " + key.nearest + ")");
  }
  CheckBroker(settings.KelmLinkClient, notes.command_line.CheckBroker, report);
  const config::LogUploader& uploader = settings.Uploader.Log;
  if (uploader.Delivery) {
    CheckStateFile(*uploader.Delivery, report);
  } else {
    report.Warning("no uploader.log.delivery section: entries are dropped while the broker is slow or away");
  }
  CheckJournal(uploader, report);
  for (const std::string& line : uploader::SilentSettings(uploader, false)) report.Warning(line);
  if (settings.Metrics && settings.Metrics->Enable) {
    report.Ok("metrics, /healthz and /readyz on " + settings.Metrics->Address() + " (not opened here)");
  }
  return report.Finish();
}

}  // namespace kelmbot
