// kelm-bot: follows the systemd journal and publishes every entry to the
// kelm-link broker.
//
// Start-up runs on this thread: settings, the optional profiling listener,
// the shared link client. The main routine then registers the signal queue,
// starts the log uploader on a thread of its own and waits for SIGINT or
// SIGTERM, reading the TLS files again at each SIGHUP meanwhile; at the
// stop signal it closes the link client, stops the uploader and exits with
// status 0 without waiting for the other threads. -check reports on the
// settings instead (check.h).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include "cmd/kelm-bot/check.h"
#include "cmd/kelm-bot/signal_queue.h"
#include "internal/clients/clients.h"
#include "internal/common/descriptor_limit.h"
#include "internal/common/heap.h"
#include "internal/common/idle_release.h"
#include "internal/common/log.h"
#include "internal/config/load.h"
#include "internal/journal/entry_sink.h"
#include "internal/journal/sigbus_guard.h"
#include "internal/metrics/listener.h"
#include "internal/pprof/listener.h"
#include "internal/sdnotify/service_manager.h"
#include "internal/uploader/log_uploader.h"

int main(int argc, char** argv) {
  kelmbot::IgnoreHangUpUntilRegistered();
  config::Configuration& configuration = config::Global();
  config::LoadNotes notes;
  auto loaded = config::NewConfiguration(
      configuration, std::span<const char* const>(const_cast<const char* const*>(argv), size_t(argc)), &notes);
  if (notes.command_line.Check) ::_exit(kelmbot::RunCheck(configuration, notes, loaded));
  if (!loaded) common::AbnormalEnd(loaded.error().message());
  // One descriptor per journal file: a directory of thousands of files
  // needs more than the default soft limit. Not fatal: fewer files are
  // read, and the follower names those it cannot open.
  if (auto raised = common::RaiseDescriptorLimit(); !raised) common::Log(raised.error().message());
  // The largest buffer a message needs: a batch, or a piece of an entry.
  const auto& delivery = configuration.Uploader.Log.Delivery;
  common::KeepFreedHeapFor(std::max(journal::kPieceBytes, delivery ? delivery->BatchLimit() : 0));
  {
    kelmbot::StopSignalsHeld held_from_library_threads;
    if (configuration.PProf.Enable) pprof::StartProfilingListener(configuration.PProf.Address());
    if (auto connected = clients::InitClients(); !connected) common::AbnormalEnd(connected.error().message());
  }

  kelmbot::SignalQueue signals;
  if (auto registered = signals.Register(); !registered) common::AbnormalEnd(registered.error().message());
  if (auto guarded = journal::InstallTruncationGuard(); !guarded) common::AbnormalEnd(guarded.error().message());

  auto worker = uploader::LogUploader::NewLogUploader(configuration.Uploader.Log);
  if (!worker) common::AbnormalEnd(worker.error().message());
  std::shared_ptr<uploader::LogUploader> log_uploader = *worker;
  // Under systemd: ready once following begins; watchdog pings while the
  // follow loop keeps coming round. Lives until the process ends.
  static const sdnotify::ServiceManager service_manager = sdnotify::ServiceManager::FromEnvironment();
  // The watchdog looks every half interval: a quiet journal's follow loop
  // comes round at least twice in that time.
  if (auto interval = service_manager.WatchdogInterval()) {
    auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 4);
    log_uploader->SetIdleRound(std::clamp(quarter, std::chrono::milliseconds(sdnotify::ServiceManager::kShortestPeriod),
                                          std::chrono::milliseconds(1000)));
  }
  if (configuration.Metrics && configuration.Metrics->Enable) {
    kelmbot::StopSignalsHeld held_from_listener_threads;
    metrics::StartMetricsListener(configuration.Metrics->Address(), log_uploader);
  }
  // What busy times used (heap kept free for messages, code that ran once
  // such as start-up and the TLS handshake) does not stay resident while
  // the journal is quiet; at most once a minute.
  log_uploader->OnIdle([releaser = std::make_shared<common::IdleReleaser>(std::chrono::minutes(1))] { (*releaser)(); });
  log_uploader->OnFollowing([log_uploader] {
    service_manager.Ready();
    service_manager.StartWatchdog([log_uploader] { return log_uploader->FollowRounds(); });
  });
  std::thread([log_uploader] {
    pthread_setname_np(pthread_self(), "follow");
    // The uploader's threads, and the RPC stack's threads they start, leave
    // the stop signals to the main routine.
    kelmbot::StopSignalsHeld held_for_this_thread_and_its_children;
    if (auto followed = log_uploader->Start(); !followed) common::AbnormalEnd(followed.error().message());
  }).detach();

  // SIGHUP (the unit's ExecReload=) reads the TLS files again, for
  // certificates that are renewed in place.
  signals.Take([] {
    if (auto reloaded = clients::ReloadClients(); !reloaded) {
      common::Log("reload: the TLS files were not taken, the broker connection keeps the ones it had: " +
                  reloaded.error().message());
    } else {
      common::Log("reload: TLS files read again; new connections to the broker use them");
    }
  });
  service_manager.Stopping();
  if (auto closed = clients::DestoryClients(); !closed) common::Fatal(closed.error().message());
  // The process ends next either way; a journal that would not close
  // changes nothing.
  (void)log_uploader->Stop();
  ::_exit(0);
}
