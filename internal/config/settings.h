// The settings record.
//
// Global() is zero-valued when the process starts, filled once by
// NewConfiguration (load.h) on the start-up thread before any other thread
// of the program exists, and only read afterwards, by any thread, without a
// lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace config {

// Durations are signed counts of nanoseconds.
using Duration = int64_t;

struct PProf {
  bool Enable = false;
  std::string Host;
  int64_t Port = 0;

  // "host:port" with the host unchanged and the port in decimal.
  std::string Address() const;
};

// TLS settings for brokers that need more than the default trust: present
// only when the file has the section.
struct KelmLinkClientTls {
  std::string CaFile;      // trusted authorities (PEM); replaces SSL_CERT_FILE and the system's
  std::string CertFile;    // client certificate chain (PEM), with KeyFile
  std::string KeyFile;     // its private key (PEM)
  std::string ServerName;  // the name verified in the broker's certificate and sent as SNI
};

struct KelmLinkClient {
  // What a publish_timeout of 0 (or less) means, where a publish has one.
  static constexpr std::chrono::seconds kDefaultPublishTimeout{30};
  // The values compression may take.
  static constexpr const char* kCompressions[] = {"none", "gzip", "deflate"};

  std::string Host;
  int64_t Port = 0;
  Duration PublishTimeout = 0;  // the delivery mode's deadline for one publish; 0: the default
  std::optional<KelmLinkClientTls> Tls;
  // How published messages are compressed (one of kCompressions). Absent
  // unless the settings have the key; absent means "none".
  std::optional<std::string> Compression;

  // "host:port" with the host unchanged and the port in decimal.
  std::string BrokerAddress() const;
};

struct Journal {
  std::string Path;
  Duration Since = 0;
  uint64_t NumFromTail = 0;
  std::string Cursor;
  // Absent unless the settings give at least one entry (or an empty list).
  std::optional<std::map<std::string, std::string>> Matches;
  // Entries holding any of these field values are read and skipped. Absent
  // unless the settings have the key.
  std::optional<std::map<std::string, std::vector<std::string>>> Exclude;
  // The journal namespace: absent or "" the default journal, a name that
  // namespace, "*" every namespace and the default journal. Absent unless
  // the settings have the key.
  std::optional<std::string> Namespace;
};

// Which fields an entry's payload keeps: present only when the file has
// the section, and each list only when the file has it.
struct Fields {
  std::optional<std::vector<std::string>> Include;  // absent or empty: every field
  std::optional<std::vector<std::string>> Exclude;  // dropped after Include
};

struct LogUploaderWindow {
  ::config::Duration Duration = 0;
  int64_t MaxBatch = 0;
};

// The delivery mode: nothing dropped, a resume point kept. Present only
// when the file has the section.
struct Delivery {
  // The most publishes outstanding at once: it bounds the memory that
  // entries waiting for the broker may take.
  static constexpr int64_t kMaxInFlight = 64;
  // Publishes outstanding at once when in_flight is 0.
  static constexpr int64_t kDefaultInFlight = 8;
  // The largest batch; with the topic and the message's framing it must
  // stay within the client's message size limit (config::Decode checks
  // both together).
  static constexpr int64_t kMaxBatchBytes = 1000000;

  std::string StateFile;      // where the resume point is kept; required
  int64_t Rate = 0;           // pieces a second; 0: as fast as the broker acknowledges
  int64_t InFlight = 0;       // publishes outstanding at once; 0: the default; at most kMaxInFlight
  bool LogPublishes = false;  // also a line per published message
  // Whole entries packed into one message, up to this many bytes of
  // payload; absent or 0: one entry per message. Absent unless the
  // settings have the key.
  std::optional<int64_t> BatchBytes = std::nullopt;
  // At the end of the journal, entries that come within this time of the
  // last ones taken up are read and sent together with them (nanoseconds):
  // a trickle costs a round of reading and publishing per gather rather
  // than per entry. Absent unless the settings have the key.
  std::optional<int64_t> Gather = std::nullopt;
  static constexpr int64_t kDefaultGather = 1'000'000'000;
  static constexpr int64_t kMaxGather = 10'000'000'000;

  // The publishes outstanding at once that InFlight stands for.
  size_t Window() const { return size_t(InFlight > 0 ? InFlight : kDefaultInFlight); }
  // The payload bytes a batch may hold; 0: no batches.
  size_t BatchLimit() const { return size_t(BatchBytes.value_or(0)); }
  // The gather time that Gather stands for.
  std::chrono::milliseconds GatherTime() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(Gather.value_or(kDefaultGather)));
  }
};

// The largest message the client sends, encoded, and what its encoding
// adds to the topic and the payload at most (two field tags and two
// lengths of up to three bytes each).
inline constexpr size_t kMaxMessageBytes = 1048576;
inline constexpr size_t kMessageFramingBytes = 8;
// The longest upload topic: a message of it and a whole piece of entry
// text stays within the client's message size limit.
inline constexpr size_t kMaxUploadTopicBytes = kMaxMessageBytes - 65536 - 64;

struct LogUploader {
  bool Enabled = false;
  ::config::Journal Journal;
  std::optional<::config::Fields> Fields;
  LogUploaderWindow Window;
  std::string UploadTopic;
  std::optional<::config::Delivery> Delivery;
  // Not a key of this section: kelm_link_client.publish_timeout, which the
  // uploader's publishes use, copied in once the settings are decoded
  // (config::Decode), so that the uploader is built from this record alone.
  Duration PublishTimeout = 0;

  // The deadline of one publish that PublishTimeout stands for.
  std::chrono::nanoseconds EffectivePublishTimeout() const {
    return PublishTimeout > 0 ? std::chrono::nanoseconds(PublishTimeout)
                              : std::chrono::nanoseconds(KelmLinkClient::kDefaultPublishTimeout);
  }
};

struct Uploader {
  LogUploader Log;
};

struct Downloader {};

// The metrics listener: present only when the file has the section.
struct Metrics {
  bool Enable = false;
  std::string Host;
  int64_t Port = 0;

  // "host:port" with the host unchanged and the port in decimal.
  std::string Address() const;
};

struct Configuration {
  ::config::PProf PProf;
  ::config::KelmLinkClient KelmLinkClient;
  ::config::Uploader Uploader;
  ::config::Downloader Downloader;
  std::optional<::config::Metrics> Metrics;
};

// The process-wide record.
Configuration& Global();

}  // namespace config
