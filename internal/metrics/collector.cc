/*
 * Builds a fresh list of Prometheus metric families at each call and turns it into text. Collect
 * reads the uploader's statistics, the link's byte total and the channel state, and
 * AddProcessMetrics then appends the process's own figures to the same list. Small helpers shape
 * each family and its samples, so a family's type and the slot its value sits in stay in step. The
 * counters are loaded one after another while other threads may still add to them, so one scrape
 * is not an exact snapshot. Families that depend on a setting or on data not yet known are left
 * out rather than given as zero.
 */
#include "internal/metrics/collector.h"

#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/clients/clients.h"
#include "internal/common/version.h"

namespace metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The family starts without samples, and callers with labelled series push one for each label
// value. One that gets none, such as failures before the first failure, still goes out with its
// name and help.
MetricFamily Family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// Only Counter is told apart; every other type lands in the gauge slot. A histogram therefore
// cannot be made here, and Collect fills that one by hand.
ClientMetric Value(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

// The type goes to both the family and the sample because the serializer reads the slot that the
// family's type names; a mismatch would show 0 instead of the value.
MetricFamily One(std::string name, std::string help, MetricType type, double value) {
  MetricFamily family = Family(std::move(name), std::move(help), type);
  family.metric.push_back(Value(type, value));
  return family;
}

// When the machine booted, in seconds since the epoch: the wall clock less
// the time since boot. /proc/stat's btime would say the same, but the
// shipped unit's ProcSubset=pid hides that file.
double BootTimeSeconds() {
  timespec real{}, boot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // The nanosecond difference may be negative and still adds up: 1000.2 s on the wall clock and
  // 300.7 s since boot give 700 - 0.5 = 699.5.
  return double(real.tv_sec - boot.tv_sec) + double(real.tv_nsec - boot.tv_nsec) / 1e9;
}

// The process's own figures, with the names every Prometheus client uses.
void AddProcessMetrics(std::vector<MetricFamily>& out) {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one. An unreadable file gives an empty string, and the CPU, memory and
  // start time families are then left out.
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // Fields after the command: state is f[0]; utime f[11], stime f[12],
    // starttime f[19], vsize f[20], rss f[21] (proc(5), counted from 3).
    if (f.size() > 21) {
      double ticks = double(::sysconf(_SC_CLK_TCK));
      // Both times are in clock ticks: with 100 ticks a second, utime 250 and stime 50 make 3
      // seconds.
      double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
      out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                        MetricType::Counter, cpu));
      out.push_back(
          One("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, std::stod(f[20])));
      // The resident size is counted in pages, unlike the virtual size, which is already in bytes:
      // 1000 pages of 4096 bytes are 4096000.
      out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                        std::stod(f[21]) * double(::sysconf(_SC_PAGESIZE))));
      // The start time in the file is in ticks since boot, so the boot time is added. That is
      // worked out anew at each scrape, so the figure moves if the wall clock is set.
      out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        MetricType::Gauge, BootTimeSeconds() + std::stod(f[19]) / ticks));
    }
  }
  // Linux 6.2 and later give the count as the directory's size, which
  // saves listing thousands of journal files' descriptors at each scrape.
  struct stat fd_directory {};
  // A failed stat and a size of 0, which older kernels report, both lead to the listing below.
  size_t fds = ::stat("/proc/self/fd", &fd_directory) == 0 ? size_t(fd_directory.st_size) : 0;
  if (fds == 0) {
    std::error_code ec;
    // The error_code overloads end the loop on failure instead of throwing, leaving the count
    // reached so far. The listing's own descriptor is open meanwhile and is counted too.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != decltype(it)();
         it.increment(ec)) {
      ++fds;
    }
  }
  out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, double(fds)));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit is reported, as that is the one at which opening a file fails.
    out.push_back(
        One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, double(limit.rlim_cur)));
  }
}

}  // namespace

std::vector<MetricFamily> Collector::Collect() const {
  std::vector<MetricFamily> out;
  uploader::UploadStats& stats = uploader_->Stats();
  auto counter = [&](std::string name, std::string help, double value) {
    out.push_back(One(std::move(name), std::move(help), MetricType::Counter, value));
  };
  auto gauge = [&](std::string name, std::string help, double value) {
    out.push_back(One(std::move(name), std::move(help), MetricType::Gauge, value));
  };

  MetricFamily build = Family("kelm_bot_build_info", "The running kelm-bot's version; always 1.", MetricType::Gauge);
  // The version travels in the label and the value stays 1, so that a query can join the version
  // onto other series.
  build.metric.push_back(Value(MetricType::Gauge, 1, {{"version", common::kVersion}}));
  out.push_back(std::move(build));

  counter("kelm_bot_journal_entries_read_total", "Journal entries read by the follower.",
          double(uploader_->EntriesRead()));
  // Without exclusions the family is absent, so a 0 here means that exclusions are set and none
  // has matched.
  if (uploader_->Excludes()) {
    counter("kelm_bot_journal_entries_excluded_total",
            "Journal entries read and skipped because they match an exclusion (also counted as read).",
            double(uploader_->EntriesExcluded()));
  }
  MetricFamily unreadable =
      Family("kelm_bot_journal_entries_unreadable_total",
             "Journal entries lost because they could not be read, by reason.", MetricType::Counter);
  for (const auto& [reason, count] : uploader_->EntriesUnreadable()) {
    unreadable.metric.push_back(Value(MetricType::Counter, double(count), {{"reason", reason}}));
  }
  out.push_back(std::move(unreadable));
  MetricFamily lost = Family("kelm_bot_journal_entries_lost_total",
                             "Journal entries never read, as far as the sequence numbers tell, by reason: deleted "
                             "(vacuumed or rotated away first), unreadable (inside a damaged file).",
                             MetricType::Counter);
  // A map of its own, not const, because the lookup below inserts 0 for a reason that has no
  // losses yet.
  std::map<std::string, uint64_t> lost_by_reason = uploader_->EntriesLost();
  // The fixed list makes both series exist from the first scrape, so a rate can be taken over the
  // first loss. A new reason shows only once it is added here.
  for (const char* reason : {"deleted", "unreadable"}) {
    lost.metric.push_back(Value(MetricType::Counter, double(lost_by_reason[reason]), {{"reason", reason}}));
  }
  out.push_back(std::move(lost));
  counter("kelm_bot_chunks_handed_total", "Pieces of entry text handed to the bus for publishing.",
          double(stats.chunks_handed.load()));
  counter("kelm_bot_chunks_dropped_total", "Pieces of entry text dropped because the bus was full.",
          double(stats.chunks_dropped.load()));
  counter("kelm_bot_messages_published_total", "Messages the broker acknowledged.", double(stats.published.load()));
  counter("kelm_bot_entries_published_total",
          "Journal entries the broker acknowledged whole (a batch's several in one message).",
          double(stats.entries_published.load()));
  counter("kelm_bot_published_bytes_total",
          "Payload bytes of the messages the broker acknowledged, before any compression.",
          double(stats.bytes_published.load()));
  counter("kelm_bot_link_bytes_sent_total",
          "Bytes sent to the broker as the kernel counts them on its connections (TLS, framing and any "
          "compression included).",
          double(link_bytes_->Total()));
  MetricFamily failed =
      Family("kelm_bot_publish_failures_total", "Failed publishes, by gRPC status code.", MetricType::Counter);
  for (const auto& [code, count] : stats.Failures()) {
    failed.metric.push_back(Value(MetricType::Counter, double(count), {{"code", code}}));
  }
  out.push_back(std::move(failed));
  gauge("kelm_bot_bus_chunks", "Pieces waiting on the bus for the publisher.", double(uploader_->carrier().Queued()));
  gauge("kelm_bot_publishes_in_flight", "Publishes waiting for the broker's answer.", double(stats.in_flight.load()));

  MetricFamily latency =
      Family("kelm_bot_publish_duration_seconds", "Time from sending a publish to its outcome.", MetricType::Histogram);
  ClientMetric histogram;
  const auto& bounds = uploader::LatencyHistogram::kBounds;
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Prometheus buckets are cumulative, each counting everything up to its bound: a single 2 ms
    // publish leaves the 0.001 bucket at 0 and puts 1 in the 0.0025 bucket and in each later one.
    histogram.histogram.bucket.push_back({stats.publish_latency.Cumulative(i), bounds[i]});
  }
  // The index one past the last bound takes in the observations above every bound. It is read once
  // and used for both the infinite bucket and the count, which the format wants equal even if a
  // publish ends meanwhile.
  uint64_t total = stats.publish_latency.Cumulative(bounds.size());
  histogram.histogram.bucket.push_back({total, std::numeric_limits<double>::infinity()});
  histogram.histogram.sample_count = total;
  histogram.histogram.sample_sum = stats.publish_latency.SumSeconds();
  latency.metric.push_back(std::move(histogram));
  out.push_back(std::move(latency));

  // An empty optional leaves the gauge out, while a present 0 is reported as 0. The value is in
  // microseconds, hence the division by 1e6.
  if (auto newest = uploader_->JournalNewestRealtimeUsec()) {
    gauge("kelm_bot_journal_newest_entry_timestamp_seconds",
          "Realtime of the journal's newest entry that the matches let through, read or not (0: none).",
          double(*newest) / 1e6);
  }
  if (auto behind = uploader_->SecondsBehindJournal()) {
    gauge("kelm_bot_seconds_behind_journal",
          "Realtime of the journal's newest entry minus that of the newest entry acknowledged with every entry "
          "before it.",
          *behind);
  }
  // The same condition by which Readyz decides whether a waiting broker matters; in the default
  // mode these families do not appear at all.
  if (uploader_->carrier().KeepsResumePoint()) {
    MetricFamily skipped = Family("kelm_bot_entries_skipped_total",
                                  "Journal entries given up after the broker refused them for good (delivery mode), "
                                  "by the gRPC status code of the last refusal.",
                                  MetricType::Counter);
    for (const auto& [code, count] : stats.Skipped()) {
      skipped.metric.push_back(Value(MetricType::Counter, double(count), {{"code", code}}));
    }
    out.push_back(std::move(skipped));
    counter("kelm_bot_publish_retries_total", "Publishes sent again after a failure (delivery mode).",
            double(stats.retries.load()));
    gauge("kelm_bot_resume_point_saved_timestamp_seconds",
          "When the resume point was last saved (delivery mode; 0: never).",
          double(stats.resume_saved_unix_ns.load()) / 1e9);
    gauge("kelm_bot_publishing_failing_since_timestamp_seconds",
          "Since when publishing has been failing, every entry held behind one probe (delivery mode; 0 while it "
          "works).",
          double(stats.failing_since_unix_ns.load()) / 1e9);
  }
  gauge("kelm_bot_last_publish_success_timestamp_seconds", "When the broker last acknowledged a message (0: never).",
        double(stats.last_success_unix_ns.load()) / 1e9);

  MetricFamily link = Family("kelm_bot_link_connectivity_state",
                             "The broker channel's connectivity state: 1 for the current one.", MetricType::Gauge);
  // Without a link client the state is empty, which equals none of the states below, so all five
  // series read 0. Otherwise the current one reads 1.
  std::optional<grpc_connectivity_state> state =
      clients::LinkClient ? clients::LinkClient->State() : std::optional<grpc_connectivity_state>();
  for (auto s : {GRPC_CHANNEL_IDLE, GRPC_CHANNEL_CONNECTING, GRPC_CHANNEL_READY, GRPC_CHANNEL_TRANSIENT_FAILURE,
                 GRPC_CHANNEL_SHUTDOWN}) {
    link.metric.push_back(Value(MetricType::Gauge, state == s ? 1 : 0, {{"state", pubsub::ConnectivityStateName(s)}}));
  }
  out.push_back(std::move(link));

  // Appended last, into the same list, so the process's families follow the bot's own in the text.
  AddProcessMetrics(out);
  return out;
}

std::string Exposition(const Collector& collector) {
  return prometheus::TextSerializer().Serialize(collector.Collect());
}

}  // namespace metrics
