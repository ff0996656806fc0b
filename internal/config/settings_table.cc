/*
 * Describes the settings as one constant table: each row ties a dotted path to a value type, to
 * accessors for its place in a Configuration, and to the limits and messages that go with it.
 * SettingsTable() hands the rows out as a span, so code that walks the settings needs no list of
 * its own. Three rows also name a text check from this file; such a check returns an empty string
 * for an acceptable value and otherwise a phrase starting with "is" that tells what is wrong.
 */
#include "internal/config/settings_table.h"

#include <string>

#include "internal/common/quote.h"
#include "internal/common/utf8.h"

namespace config {
namespace {

using Type = SettingKey::Type;

// Every publish of such a topic would fail in the client, before anything
// is sent.
std::string UploadTopicProblem(std::string_view topic) {
  if (!common::IsValidUtf8(topic)) return "is not valid UTF-8";
  // The limit counts bytes, not characters: 1048576 - 65536 - 64 = 982976, so a topic of 982976
  // bytes passes and one of 982977 is refused.
  if (topic.size() > kMaxUploadTopicBytes) {
    return "is " + std::to_string(topic.size()) + " bytes: at most " + std::to_string(kMaxUploadTopicBytes) +
           " leave room for a piece within the message size limit";
  }
  return "";
}

// A journal namespace names a journald instance (systemd-journald@NAME)
// and its files and sockets (journal.NAME): letters, digits and "_.:-",
// not beginning with a dot, as systemd takes them.
constexpr size_t kMaxNamespaceBytes = 200;
std::string NamespaceProblem(std::string_view name) {
  // These two are complete values with a meaning of their own. Returning here also keeps
  // name.front() below from being called on an empty view, which would be undefined. "*" is
  // accepted only alone: "web*" fails in the loop.
  if (name.empty() || name == "*") return "";
  bool valid = name.size() <= kMaxNamespaceBytes && name.front() != '.';
  // valid can only turn from true to false, so a good character never makes up for an earlier bad
  // one or for a failed length or first-character test. "web.1" passes, ".web" fails on its first
  // character and "a/b" on the slash.
  for (char c : name) {
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == ':' || c == '-');
  }
  if (valid) return "";
  // A name over 64 bytes is cut to its first 64 and marked with "...", which keeps the message
  // short however long the setting is. The cut affects only the message; the length test above
  // used the whole name.
  return "is " + common::Quote(name.size() > 64 ? std::string(name.substr(0, 64)) + "..." : std::string(name)) +
         ": a journal namespace is empty, \"*\", or 1 to " + std::to_string(kMaxNamespaceBytes) +
         " letters, digits and the characters _ . : - not beginning with a dot";
}

std::string CompressionProblem(std::string_view name) {
  // The comparison is exact, so "GZIP" is refused, and so is an empty text: leaving compression
  // out is expressed by an absent setting, not by "".
  for (const char* known : KelmLinkClient::kCompressions) {
    if (name == known) return "";
  }
  // The names are written out here rather than taken from kCompressions, so a new compression has
  // to be added in both places.
  return "is \"" + std::string(name) + "\": it must be none, gzip or deflate";
}

// The field at expr of a Configuration c, for both accessors.
#define KELM_FIELD(expr)                                        \
  .field = [](Configuration& c) -> void* { return &(c.expr); }, \
  .view = [](const Configuration& c) -> const void* { return &(c.expr); }
// An optional section at expr.
#define KELM_OPTIONAL(expr)                             \
  .create = [](Configuration& c) { c.expr.emplace(); }, \
  .present = [](const Configuration& c) { return c.expr.has_value(); }

// Each section stands before the keys inside it, and a new row should keep that order. The
// accessors of keys in an optional section go through the optional with "->", so the section must
// exist before they are called: .create makes it and .present tells whether it is there. Accessors
// return untyped pointers, so the compiler cannot check .type against the member: kInt and
// kDuration rows point at int64_t, kUint at uint64_t, and the kOptional types at a std::optional.
// Some limits are also spelled out in message text, such as "10s" for kMaxGather, and must change
// together.
const SettingKey kTable[] = {
    {.path = "pprof", .type = Type::kSection},
    {.path = "pprof.enable", .type = Type::kBool, KELM_FIELD(PProf.Enable)},
    {.path = "pprof.host", .type = Type::kText, KELM_FIELD(PProf.Host)},
    {.path = "pprof.port", .type = Type::kInt, KELM_FIELD(PProf.Port)},
    {.path = "kelm_link_client", .type = Type::kSection},
    {.path = "kelm_link_client.host", .type = Type::kText, KELM_FIELD(KelmLinkClient.Host)},
    {.path = "kelm_link_client.port",
     .type = Type::kInt,
     KELM_FIELD(KelmLinkClient.Port),
     .min = 0,
     .below_min = "a port is a number from 0 to 65535",
     .max = 65535,
     .above_max = "a port is a number from 0 to {}"},
    {.path = "kelm_link_client.publish_timeout", .type = Type::kDuration, KELM_FIELD(KelmLinkClient.PublishTimeout)},
    {.path = "kelm_link_client.compression",
     .type = Type::kOptionalText,
     KELM_FIELD(KelmLinkClient.Compression),
     .text_problem = CompressionProblem},
    {.path = "kelm_link_client.tls", .type = Type::kSection, KELM_OPTIONAL(KelmLinkClient.Tls)},
    {.path = "kelm_link_client.tls.ca_file", .type = Type::kText, KELM_FIELD(KelmLinkClient.Tls->CaFile)},
    {.path = "kelm_link_client.tls.cert_file", .type = Type::kText, KELM_FIELD(KelmLinkClient.Tls->CertFile)},
    {.path = "kelm_link_client.tls.key_file", .type = Type::kText, KELM_FIELD(KelmLinkClient.Tls->KeyFile)},
    {.path = "kelm_link_client.tls.server_name", .type = Type::kText, KELM_FIELD(KelmLinkClient.Tls->ServerName)},
    {.path = "uploader", .type = Type::kSection},
    {.path = "uploader.log", .type = Type::kSection},
    {.path = "uploader.log.enabled", .type = Type::kBool, KELM_FIELD(Uploader.Log.Enabled)},
    {.path = "uploader.log.journal", .type = Type::kSection},
    {.path = "uploader.log.journal.path", .type = Type::kText, KELM_FIELD(Uploader.Log.Journal.Path)},
    {.path = "uploader.log.journal.since", .type = Type::kDuration, KELM_FIELD(Uploader.Log.Journal.Since)},
    {.path = "uploader.log.journal.num_from_tail", .type = Type::kUint, KELM_FIELD(Uploader.Log.Journal.NumFromTail)},
    {.path = "uploader.log.journal.cursor", .type = Type::kText, KELM_FIELD(Uploader.Log.Journal.Cursor)},
    {.path = "uploader.log.journal.matches", .type = Type::kMatches, KELM_FIELD(Uploader.Log.Journal.Matches)},
    {.path = "uploader.log.journal.exclude", .type = Type::kValuesByName, KELM_FIELD(Uploader.Log.Journal.Exclude)},
    {.path = "uploader.log.journal.namespace",
     .type = Type::kOptionalText,
     KELM_FIELD(Uploader.Log.Journal.Namespace),
     .text_problem = NamespaceProblem},
    {.path = "uploader.log.fields", .type = Type::kSection, KELM_OPTIONAL(Uploader.Log.Fields)},
    {.path = "uploader.log.fields.include", .type = Type::kNameList, KELM_FIELD(Uploader.Log.Fields->Include)},
    {.path = "uploader.log.fields.exclude", .type = Type::kNameList, KELM_FIELD(Uploader.Log.Fields->Exclude)},
    {.path = "uploader.log.window", .type = Type::kSection},
    {.path = "uploader.log.window.duration", .type = Type::kDuration, KELM_FIELD(Uploader.Log.Window.Duration)},
    {.path = "uploader.log.window.max_batch",
     .type = Type::kInt,
     KELM_FIELD(Uploader.Log.Window.MaxBatch),
     .min = 0,
     .below_min = "the chunk queue needs a capacity of zero or more"},
    {.path = "uploader.log.upload_topic",
     .type = Type::kText,
     KELM_FIELD(Uploader.Log.UploadTopic),
     .text_problem = UploadTopicProblem},
    {.path = "uploader.log.delivery", .type = Type::kSection, KELM_OPTIONAL(Uploader.Log.Delivery)},
    {.path = "uploader.log.delivery.state_file",
     .type = Type::kText,
     KELM_FIELD(Uploader.Log.Delivery->StateFile),
     .required = true},
    {.path = "uploader.log.delivery.rate",
     .type = Type::kInt,
     KELM_FIELD(Uploader.Log.Delivery->Rate),
     .min = 0,
     .below_min = "pieces a second cannot be negative"},
    {.path = "uploader.log.delivery.in_flight",
     .type = Type::kInt,
     KELM_FIELD(Uploader.Log.Delivery->InFlight),
     .min = 0,
     .below_min = "publishes outstanding cannot be negative",
     .max = Delivery::kMaxInFlight,
     .above_max = "at most {} publishes may be outstanding"},
    {.path = "uploader.log.delivery.log_publishes",
     .type = Type::kBool,
     KELM_FIELD(Uploader.Log.Delivery->LogPublishes)},
    {.path = "uploader.log.delivery.batch_bytes",
     .type = Type::kOptionalInt,
     KELM_FIELD(Uploader.Log.Delivery->BatchBytes),
     .min = 0,
     .below_min = "a batch cannot hold fewer than zero bytes",
     .max = Delivery::kMaxBatchBytes,
     .above_max = "a batch may hold at most {} bytes, so that its message stays within the message size limit"},
    {.path = "uploader.log.delivery.gather",
     .type = Type::kOptionalDuration,
     KELM_FIELD(Uploader.Log.Delivery->Gather),
     .min = 0,
     .below_min = "the time entries are gathered cannot be negative",
     .max = Delivery::kMaxGather,
     .above_max = "entries are gathered for at most 10s ({} ns), so that the watchdog and a stop are answered"},
    {.path = "downloader", .type = Type::kSection},
    {.path = "metrics", .type = Type::kSection, KELM_OPTIONAL(Metrics)},
    {.path = "metrics.enable", .type = Type::kBool, KELM_FIELD(Metrics->Enable)},
    {.path = "metrics.host", .type = Type::kText, KELM_FIELD(Metrics->Host)},
    {.path = "metrics.port", .type = Type::kInt, KELM_FIELD(Metrics->Port)},
};

#undef KELM_FIELD
#undef KELM_OPTIONAL

}  // namespace

// The span refers to the static array itself, so it stays valid for as long as the program runs
// and callers need not copy the rows.
std::span<const SettingKey> SettingsTable() { return kTable; }

}  // namespace config
