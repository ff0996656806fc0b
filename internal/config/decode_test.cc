// The file, the environment overlay and decoding together: text and
// variables in, record or error out.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "internal/common/read_file.h"
#include "internal/config/decode.h"
#include "internal/config/overlay.h"
#include "internal/config/tree.h"
#include "internal/config/unknown_keys.h"

namespace config {
namespace {

using Env = std::map<std::string, std::string>;

// Parses yaml, lays vars over the tree and decodes the result, returning the error of the first
// step that fails. The lookup handed to ApplyEnvironment reads vars rather than the process
// environment, so a row's outcome is fixed by the row itself.
common::Result<Configuration> Load(const std::string& yaml, const Env& vars = {}) {
  auto tree = ParseSettings(yaml);
  if (!tree) return std::unexpected(tree.error());
  ApplyEnvironment(*tree, [&vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  Configuration c;
  if (auto decoded = Decode(*tree, c); !decoded) return std::unexpected(decoded.error());
  return c;
}

// One load: the input, and either a check of the resulting record or the exact failure text. A row
// that sets both has its error text ignored.
struct Case {
  // Also used as the name of the generated test, so it must be unique and hold only characters
  // that GoogleTest allows in a name.
  const char* name;
  std::string yaml;
  Env env;
  std::function<void(const Configuration&)> check;  // null: expect `error`
  std::string error = "";
};

// GoogleTest finds this overload by the argument's type and uses it to print the parameter;
// without it a row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeTest, Loads) {
  const Case& c = GetParam();
  auto got = Load(c.yaml, c.env);
  if (c.check) {
    // An assertion rather than an expectation, because the next step dereferences the result.
    ASSERT_TRUE(got) << got.error().message();
    c.check(*got);
  } else {
    ASSERT_FALSE(got) << "expected an error";
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Durations in the record are plain counts of nanoseconds, so one second is 1000000000.
constexpr int64_t kSecond = 1000000000;

// Rows with a null check compare the whole failure text, with its count and sorted lines, so
// rewording a message or changing the order breaks them. The last argument names each test after
// its row.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(
        Case{"FullFile",
             "pprof: {enable: true, host: 127.0.0.1, port: 6060}\n"
             "kelm_link_client: {host: broker.example, port: 443, publish_timeout: 5s}\n"
             "uploader:\n  log:\n    enabled: true\n    upload_topic: logs\n"
             "    journal: {path: /var/log/journal, since: -1h, num_from_tail: 10, cursor: 's=1'}\n"
             "    window: {duration: 1s, max_batch: 16}\n"
             "downloader: {anything: [1, 2]}\n",
             {},
             [](const Configuration& c) {
               // The row also holds a downloader section that names no field; it must not make the
               // load fail.
               EXPECT_TRUE(c.PProf.Enable);
               EXPECT_EQ(c.PProf.Address(), "127.0.0.1:6060");
               EXPECT_EQ(c.KelmLinkClient.BrokerAddress(), "broker.example:443");
               // The text "5s" arrives as 5000000000 nanoseconds.
               EXPECT_EQ(c.KelmLinkClient.PublishTimeout, 5 * kSecond);
               const LogUploader& u = c.Uploader.Log;
               EXPECT_TRUE(u.Enabled);
               EXPECT_EQ(u.UploadTopic, "logs");
               EXPECT_EQ(u.Journal.Path, "/var/log/journal");
               // A negative duration is allowed here: -1h becomes -3600 seconds in nanoseconds.
               EXPECT_EQ(u.Journal.Since, -3600 * kSecond);
               // The literal is unsigned to match the field's uint64_t.
               EXPECT_EQ(u.Journal.NumFromTail, 10u);
               EXPECT_EQ(u.Journal.Cursor, "s=1");
               // A key that is not given leaves the optional without a value, which differs from
               // an empty map.
               EXPECT_FALSE(u.Journal.Matches.has_value());
               EXPECT_EQ(u.Window.Duration, kSecond);
               EXPECT_EQ(u.Window.MaxBatch, 16);
             }},
        Case{"EmptyFileGivesZeroValues",
             "",
             {},
             [](const Configuration& c) {
               // Empty input is a successful load in which the fields keep their defaults.
               EXPECT_FALSE(c.PProf.Enable);
               // With no host and port 0 only the colon and the zero are left.
               EXPECT_EQ(c.PProf.Address(), ":0");
             }},
        Case{"KeysMatchWithoutCase",
             "PProf:\n  Enable: true\n  enabled: false\n",
             {},
             [](const Configuration& c) { EXPECT_TRUE(c.PProf.Enable); }},
        Case{"OwnVariableOverridesFile",
             "pprof: {port: 6060}\n",
             {{"KELM_PPROF.PORT", "7070"}},
             [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 7070); }},
        Case{"VariableWithoutFileKeyHasNoEffect",
             "pprof: {host: h}\n",
             {{"KELM_PPROF.PORT", "7070"}},
             [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 0); }},
        Case{"EmptyFileValueFilledFromVariable",
             "pprof:\n  port:\n",
             {{"KELM_PPROF.PORT", "7070"}},
             [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 7070); }},
        Case{"EmptyFileValueWithoutVariable",
             "pprof:\n  port:\n",
             {},
             [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 0); }},
        Case{"EmptyVariableCountsAsUnset",
             "pprof: {port: 6060}\n",
             {{"KELM_PPROF.PORT", ""}, {"KELM_PPROF", ""}},
             [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 6060); }},
        Case{"SectionVariableDropsSettings",
             "pprof: {enable: true, port: 6060}\n",
             {{"KELM_PPROF", "x"}, {"KELM_PPROF.PORT", "1"}},
             [](const Configuration& c) {
               // A variable for the whole section discards what the file gave, so enable falls
               // back to false. Its value "x" is not reported as something other than a map.
               EXPECT_FALSE(c.PProf.Enable);
               // The port's own variable still applies although its section was dropped, so the
               // result is 1 and neither 6060 nor 0.
               EXPECT_EQ(c.PProf.Port, 1);
             }},
        Case{"NestedSectionVariable",
             "uploader: {log: {upload_topic: t, window: {max_batch: 3}}}\n",
             {{"KELM_UPLOADER.LOG", "x"}},
             [](const Configuration& c) {
               // Setting the variable of an inner section clears everything beneath it: the topic
               // here, and below it the window one level deeper, whose 3 falls back to 0.
               EXPECT_EQ(c.Uploader.Log.UploadTopic, "");
               EXPECT_EQ(c.Uploader.Log.Window.MaxBatch, 0);
             }},
        Case{"UnderscoredNamesStandForDots",
             "kelm_link_client: {port: 1}\nuploader: {log: {upload_topic: t, window: {max_batch: 3}}}\n",
             {{"KELM_UPLOADER__LOG__UPLOAD_TOPIC", "other"}, {"KELM_KELM_LINK_CLIENT__PORT", "8443"}},
             [](const Configuration& c) {
               // Two underscores stand for a dot while single ones belong to the names, so
               // UPLOADER__LOG__UPLOAD_TOPIC means uploader.log.upload_topic.
               EXPECT_EQ(c.Uploader.Log.UploadTopic, "other");
               // The first KELM_ of the variable is the common prefix; the second belongs to the
               // section's name.
               EXPECT_EQ(c.KelmLinkClient.Port, 8443);
               // No variable names this key, so the file's 3 must survive the override of its
               // neighbour.
               EXPECT_EQ(c.Uploader.Log.Window.MaxBatch, 3);
             }},
        Case{"DottedNameWinsOverUnderscoredOne",
             "pprof: {port: 6060}\n",
             {{"KELM_PPROF.PORT", "7070"}, {"KELM_PPROF__PORT", "8080"}},
             [](const Configuration& c) { EXPECT_EQ(c.PProf.Port, 7070); }},
        Case{"UnderscoredSectionVariableDropsSettings",
             "uploader: {log: {upload_topic: t, window: {max_batch: 3}}}\n",
             {{"KELM_UPLOADER__LOG", "x"}, {"KELM_UPLOADER__LOG__WINDOW__MAX_BATCH", "5"}},
             [](const Configuration& c) {
               // The underscored name of a section drops its settings just as the dotted form
               // does.
               EXPECT_EQ(c.Uploader.Log.UploadTopic, "");
               // The file's 3 went with the section; the 5 comes from the key's own variable.
               EXPECT_EQ(c.Uploader.Log.Window.MaxBatch, 5);
             }},
        Case{"DurationTextAndNumber",
             "uploader: {log: {journal: {since: 90s}, window: {duration: 90}}}\n",
             {},
             [](const Configuration& c) {
               // Text with a unit: 90 seconds.
               EXPECT_EQ(c.Uploader.Log.Journal.Since, 90 * kSecond);
               // A bare number has no unit and counts nanoseconds, so the same digits give a value
               // 1000000000 times smaller.
               EXPECT_EQ(c.Uploader.Log.Window.Duration, 90);
             }},
        Case{"DurationFromEnvNeedsUnit",
             "uploader: {log: {journal: {since: 90s}}}\n",
             {{"KELM_UPLOADER.LOG.JOURNAL.SINCE", "90"}},
             nullptr,
             "1 error(s) decoding:\n\n* error decoding 'uploader.log.journal.since': missing unit in duration \"90\""},
        Case{"YesIsNoBoolean",
             "pprof: {enable: yes}\n",
             {},
             nullptr,
             "1 error(s) decoding:\n\n* cannot parse 'pprof.enable' as bool: invalid syntax in \"yes\""},
        Case{"NegativeNumberWrapsUnsigned",
             "uploader: {log: {journal: {num_from_tail: -1}}}\n",
             {},
             [](const Configuration& c) { EXPECT_EQ(c.Uploader.Log.Journal.NumFromTail, UINT64_MAX); }},
        Case{"NegativeTextIsNoUnsigned",
             "uploader: {log: {journal: {num_from_tail: '-1'}}}\n",
             {},
             nullptr,
             "1 error(s) decoding:\n\n* cannot parse 'uploader.log.journal.num_from_tail' as uint: invalid syntax "
             "in \"-1\""},
        Case{"LargestUnsignedNumber",
             "uploader: {log: {journal: {num_from_tail: 18446744073709551615}}}\n",
             {},
             [](const Configuration& c) { EXPECT_EQ(c.Uploader.Log.Journal.NumFromTail, UINT64_MAX); }},
        Case{"ScalarsBecomeText",
             "uploader: {log: {upload_topic: 12}}\n",
             {},
             [](const Configuration& c) { EXPECT_EQ(c.Uploader.Log.UploadTopic, "12"); }},
        Case{"BooleanBecomesOne",
             "uploader: {log: {upload_topic: true}}\n",
             {},
             [](const Configuration& c) { EXPECT_EQ(c.Uploader.Log.UploadTopic, "1"); }},
        Case{"FloatBecomesShortText",
             "uploader: {log: {upload_topic: 1.50}}\n",
             {},
             [](const Configuration& c) { EXPECT_EQ(c.Uploader.Log.UploadTopic, "1.5"); }},
        Case{"QuotedNumberIsText",
             "pprof: {host: '12', port: '0x10'}\n",
             {},
             [](const Configuration& c) {
               // The quotes make the value text, and it is kept exactly as written.
               EXPECT_EQ(c.PProf.Host, "12");
               // Text for an integer field goes through the integer parser, which accepts the
               // hexadecimal prefix: 0x10 is 16.
               EXPECT_EQ(c.PProf.Port, 16);
             }},
        Case{"NumbersIntoOtherTypes",
             "pprof: {enable: 2.5, port: 7.9}\nkelm_link_client: {port: true}\n",
             {},
             [](const Configuration& c) {
               // Any number other than zero counts as true, including 2.5.
               EXPECT_TRUE(c.PProf.Enable);
               // Cut towards zero, not rounded: 7.9 gives 7 where rounding would give 8.
               EXPECT_EQ(c.PProf.Port, 7);
               // The boolean true becomes the number 1.
               EXPECT_EQ(c.KelmLinkClient.Port, 1);
             }},
        Case{"MatchesKeepCase",
             "uploader: {log: {journal: {matches: {PRIORITY: 3, _Unit: a}}}}\n",
             {},
             [](const Configuration& c) {
               // Stops the test here if the map is missing, since it is dereferenced below.
               ASSERT_TRUE(c.Uploader.Log.Journal.Matches);
               // Setting keys match in any case, but the names inside matches are data: _Unit must
               // keep its mixed case. The number 3 is stored as text.
               std::map<std::string, std::string> want{{"PRIORITY", "3"}, {"_Unit", "a"}};
               EXPECT_EQ(*c.Uploader.Log.Journal.Matches, want);
             }},
        Case{"MatchesFromVariable",
             "uploader: {log: {journal: {matches: {PRIORITY: 3}}}}\n",
             {{"KELM_UPLOADER.LOG.JOURNAL.MATCHES.PRIORITY", "6"}},
             [](const Configuration& c) { EXPECT_EQ(c.Uploader.Log.Journal.Matches->at("PRIORITY"), "6"); }},
        Case{"EmptyMatchesMapIsAbsent",
             "uploader: {log: {journal: {matches: {}}}}\n",
             {},
             [](const Configuration& c) { EXPECT_FALSE(c.Uploader.Log.Journal.Matches); }},
        Case{"MatchesListMergesInOrder",
             "uploader: {log: {journal: {matches: [{A: 1, B: x}, {A: 2}]}}}\n",
             {},
             [](const Configuration& c) {
               // The maps are merged in list order: A is first 1 and then 2, while B occurs only
               // in the first map and stays.
               std::map<std::string, std::string> want{{"A", "2"}, {"B", "x"}};
               EXPECT_EQ(*c.Uploader.Log.Journal.Matches, want);
             }},
        Case{"EmptyMatchesListIsPresent",
             "uploader: {log: {journal: {matches: []}}}\n",
             {},
             [](const Configuration& c) {
               // An empty list counts as given, unlike the empty map in the row before, which
               // vanishes from the settings.
               ASSERT_TRUE(c.Uploader.Log.Journal.Matches);
               EXPECT_TRUE(c.Uploader.Log.Journal.Matches->empty());
             }},
        Case{"TwoErrorsSorted",
             "pprof: {port: abc, enable: maybe}\n",
             {},
             nullptr,
             "2 error(s) decoding:\n\n"
             "* cannot parse 'pprof.enable' as bool: invalid syntax in \"maybe\"\n"
             "* cannot parse 'pprof.port' as int: invalid syntax in \"abc\""},
        Case{"ShapeErrors",
             "pprof: 5\nkelm_link_client: {host: [a, b], port: {x: 1}}\n"
             "uploader: {log: {journal: {matches: text}}}\n",
             {},
             nullptr,
             "4 error(s) decoding:\n\n"
             "* 'kelm_link_client.host' expected type 'string', got unconvertible type 'list', value: '[a b]'\n"
             "* 'kelm_link_client.port' expected type 'int64', got unconvertible type 'map', value: 'map[x:1]'\n"
             "* 'pprof' expected a map, got 'int'\n"
             "* 'uploader.log.journal.matches' expected a map, got 'string'"},
        Case{"MatchEntryGivenList",
             "uploader: {log: {journal: {matches: [{A: [1]}]}}}\n",
             {},
             nullptr,
             "1 error(s) decoding:\n\n* 'uploader.log.journal.matches[A]' expected type 'string', got "
             "unconvertible type 'list', value: '[1]'"},
        Case{"IntOutOfRange",
             "pprof: {port: 99999999999999999999}\n",
             {},
             nullptr,
             "1 error(s) decoding:\n\n* cannot parse 'pprof.port' as int: value out of range in "
             "\"99999999999999999999\""},
        Case{"NullSectionIsDropped",
             "pprof:\nuploader: ~\n",
             {},
             [](const Configuration& c) { EXPECT_FALSE(c.PProf.Enable); }},
        Case{"TlsAbsentStaysAbsent",
             "kelm_link_client: {host: h}\n",
             {{"KELM_KELM_LINK_CLIENT.TLS.CA_FILE", "/x"}},
             [](const Configuration& c) { EXPECT_FALSE(c.KelmLinkClient.Tls); }},
        Case{"TlsWithOverlayAndAnyCase",
             "kelm_link_client:\n  TLS: {CA_File: /ca.pem, cert_file: /c.pem, key_file: '', server_name: b.test}\n",
             {{"KELM_KELM_LINK_CLIENT.TLS.KEY_FILE", "/k.pem"}},
             [](const Configuration& c) {
               // The file writes the section as TLS and one key as CA_File; both must still be
               // recognised.
               ASSERT_TRUE(c.KelmLinkClient.Tls);
               EXPECT_EQ(c.KelmLinkClient.Tls->CaFile, "/ca.pem");
               EXPECT_EQ(c.KelmLinkClient.Tls->CertFile, "/c.pem");
               // The file gives key_file as an empty text. That is enough for the variable to take
               // effect, since the key exists.
               EXPECT_EQ(c.KelmLinkClient.Tls->KeyFile, "/k.pem");
               EXPECT_EQ(c.KelmLinkClient.Tls->ServerName, "b.test");
             }},
        Case{"DeliveryWithOverlay",
             "uploader: {log: {Delivery: {state_file: /var/lib/kelm-bot/cursor, rate: 5, in_flight: 0}}}\n",
             {{"KELM_UPLOADER.LOG.DELIVERY.IN_FLIGHT", "8"}},
             [](const Configuration& c) {
               // The section is optional in the record, so its presence is settled before its
               // fields are read.
               ASSERT_TRUE(c.Uploader.Log.Delivery);
               EXPECT_EQ(c.Uploader.Log.Delivery->StateFile, "/var/lib/kelm-bot/cursor");
               EXPECT_EQ(c.Uploader.Log.Delivery->Rate, 5);
               // The 0 in the file gives the variable a key to replace; the variable's text "8" is
               // converted to a number like any other.
               EXPECT_EQ(c.Uploader.Log.Delivery->InFlight, 8);
               // Not mentioned in the row, so it keeps its default.
               EXPECT_FALSE(c.Uploader.Log.Delivery->LogPublishes);
             }},
        Case{"DeliveryAbsentStaysAbsent",
             "uploader: {log: {upload_topic: t}}\n",
             {},
             [](const Configuration& c) { EXPECT_FALSE(c.Uploader.Log.Delivery); }},
        Case{"DeliveryErrorsAreCollected",
             "uploader: {log: {delivery: {rate: -1, in_flight: -2}}}\n",
             {},
             nullptr,
             "3 error(s) decoding:\n\n"
             "* 'uploader.log.delivery.in_flight' is -2: publishes outstanding cannot be negative\n"
             "* 'uploader.log.delivery.rate' is -1: pieces a second cannot be negative\n"
             "* 'uploader.log.delivery.state_file' is required in the section"},
        Case{"UploaderRulesAreCollected",
             "kelm_link_client: {publish_timeout: 2s}\n"
             "uploader: {log: {window: {max_batch: -3}, upload_topic: t, delivery: {state_file: s, in_flight: 65}}}\n",
             {{"KELM_UPLOADER.LOG.UPLOAD_TOPIC", "t\xff"}},
             nullptr,
             "3 error(s) decoding:\n\n"
             "* 'uploader.log.delivery.in_flight' is 65: at most 64 publishes may be outstanding\n"
             "* 'uploader.log.upload_topic' is not valid UTF-8\n"
             "* 'uploader.log.window.max_batch' is -3: the chunk queue needs a capacity of zero or more"},
        Case{"TheUploaderGetsThePublishTimeout",
             "kelm_link_client: {publish_timeout: 2s}\n",
             {},
             [](const Configuration& c) {
               // The row has no uploader section at all: Decode copies the timeout from the
               // client's section regardless.
               EXPECT_EQ(c.Uploader.Log.PublishTimeout, 2 * kSecond);
               // The accessor returns a chrono duration, so the stored count of nanoseconds is
               // compared here as two seconds.
               EXPECT_EQ(c.Uploader.Log.EffectivePublishTimeout(), std::chrono::seconds(2));
             }},
        // Empty sections vanish from the settings, as a null one does.
        Case{"TlsEmptySectionIsAbsent",
             "kelm_link_client: {tls: {}}\n",
             {},
             [](const Configuration& c) { EXPECT_FALSE(c.KelmLinkClient.Tls); }},
        Case{"SourceControls",
             "uploader:\n  log:\n    Journal:\n"
             "      Exclude: {_SYSTEMD_UNIT: [noisy.service, chatty.service], PRIORITY: 7, _Empty: []}\n"
             "      Namespace: '*'\n"
             "    Fields: {Include: [MESSAGE, PRIORITY], exclude: [_CMDLINE]}\n",
             {},
             [](const Configuration& c) {
               const Journal& j = c.Uploader.Log.Journal;
               // Exclude is dereferenced below, so a missing map has to end the test.
               ASSERT_TRUE(j.Exclude);
               // Three shapes of value meet here: a list is kept in order, the single number 7
               // becomes a list of one text, and the empty list keeps its name with no values.
               std::map<std::string, std::vector<std::string>> want{
                   {"PRIORITY", {"7"}}, {"_Empty", {}}, {"_SYSTEMD_UNIT", {"noisy.service", "chatty.service"}}};
               EXPECT_EQ(*j.Exclude, want);
               // The row quotes the asterisk because a bare one would begin an alias in YAML.
               EXPECT_EQ(j.Namespace, "*");
               ASSERT_TRUE(c.Uploader.Log.Fields);
               // The file mixes Include and exclude; both match without regard to case, and the
               // order of the names is kept.
               EXPECT_EQ(c.Uploader.Log.Fields->Include, std::vector<std::string>({"MESSAGE", "PRIORITY"}));
               EXPECT_EQ(c.Uploader.Log.Fields->Exclude, std::vector<std::string>({"_CMDLINE"}));
             }},
        Case{"SourceControlsAbsentStayAbsent",
             "uploader: {log: {journal: {path: /j}, upload_topic: t}}\n",
             {{"KELM_UPLOADER.LOG.JOURNAL.NAMESPACE", "x"}, {"KELM_UPLOADER.LOG.FIELDS.INCLUDE", "MESSAGE"}},
             [](const Configuration& c) {
               EXPECT_FALSE(c.Uploader.Log.Journal.Exclude);
               // The variable is set, but the file has no namespace key for it to override, so it
               // changes nothing.
               EXPECT_FALSE(c.Uploader.Log.Journal.Namespace);
               // The same holds for a whole section: a variable for fields.include does not bring
               // the missing fields section into being.
               EXPECT_FALSE(c.Uploader.Log.Fields);
             }},
        Case{"SourceControlsFromVariables",
             "uploader: {log: {journal: {exclude: {PRIORITY: [6, 7]}, namespace: ''}, fields: {include: [A]}}}\n",
             {{"KELM_UPLOADER.LOG.JOURNAL.EXCLUDE.PRIORITY", "5"},
              {"KELM_UPLOADER.LOG.JOURNAL.NAMESPACE", "audit"},
              {"KELM_UPLOADER.LOG.FIELDS.INCLUDE", "MESSAGE, _PID\tPRIORITY"}},
             [](const Configuration& c) {
               // The variable replaces the whole list, so 6 and 7 are both gone. Its single text
               // becomes a list of one.
               EXPECT_EQ(c.Uploader.Log.Journal.Exclude->at("PRIORITY"), std::vector<std::string>({"5"}));
               // An empty value in the file is enough for the variable to apply.
               EXPECT_EQ(c.Uploader.Log.Journal.Namespace, "audit");
               // The variable's text is split at a comma followed by a space and at a tab, giving
               // three names with no empty ones between them.
               EXPECT_EQ(c.Uploader.Log.Fields->Include, std::vector<std::string>({"MESSAGE", "_PID", "PRIORITY"}));
               // Setting include leaves its neighbour exclude without a value.
               EXPECT_FALSE(c.Uploader.Log.Fields->Exclude);
             }},
        Case{"SourceControlErrorsAreCollected",
             "uploader:\n  log:\n    journal: {path: /j, namespace: n, exclude: [PRIORITY]}\n"
             "    fields: {include: {MESSAGE: 1}, exclude: [[_PID]]}\n",
             {},
             nullptr,
             "4 error(s) decoding:\n\n"
             "* 'uploader.log.fields.exclude[0]' expected type 'string', got unconvertible type 'list', value: "
             "'[_PID]'\n"
             "* 'uploader.log.fields.include' expected a list, got 'map'\n"
             "* 'uploader.log.journal.exclude' expected a map, got 'list'\n"
             "* 'uploader.log.journal.namespace' cannot be used together with 'uploader.log.journal.path': a "
             "namespace names journals of the local machine, a path names a directory of journal files"},
        Case{"ExcludeValueGivenMap",
             "uploader: {log: {journal: {exclude: {PRIORITY: [{a: 1}]}}}}\n",
             {},
             nullptr,
             "1 error(s) decoding:\n\n* 'uploader.log.journal.exclude[PRIORITY][0]' expected type 'string', got "
             "unconvertible type 'map', value: 'map[a:1]'"},
        Case{"TlsErrorsAreCollected",
             "kelm_link_client: {tls: {ca_file: [a], server_name: {x: 1}}}\n",
             {},
             nullptr,
             "2 error(s) decoding:\n\n"
             "* 'kelm_link_client.tls.ca_file' expected type 'string', got unconvertible type 'list', value: '[a]'\n"
             "* 'kelm_link_client.tls.server_name' expected type 'string', got unconvertible type 'map', value: "
             "'map[x:1]'"},
        // A port is refused outside 0 to 65535, from the file or the
        // environment, rather than taken modulo 65536.
        Case{"BrokerPortOutOfRange",
             "kelm_link_client: {port: 110935}\n",
             {},
             nullptr,
             "1 error(s) decoding:\n\n* 'kelm_link_client.port' is 110935: a port is a number from 0 to 65535"},
        Case{"BrokerPortNegativeFromTheEnvironment",
             "kelm_link_client: {port: 8443}\n",
             {{"KELM_KELM_LINK_CLIENT.PORT", "-1"}},
             nullptr,
             "1 error(s) decoding:\n\n* 'kelm_link_client.port' is -1: a port is a number from 0 to 65535"},
        Case{"BrokerPortBounds",
             "kelm_link_client: {port: 65535}\n",
             {},
             [](const Configuration& c) { EXPECT_EQ(c.KelmLinkClient.Port, 65535); }},
        Case{"NamespacesSystemdWouldRefuse",
             "uploader: {log: {journal: {namespace: '../x'}}}\n",
             {{"KELM_UPLOADER.LOG.JOURNAL.NAMESPACE", "a\nb"}},
             nullptr,
             "1 error(s) decoding:\n\n* 'uploader.log.journal.namespace' is \"a\\nb\": a journal namespace is empty, "
             "\"*\", or 1 to 200 letters, digits and the characters _ . : - not beginning with a dot"},
        Case{"NamespacesSystemdTakes",
             "uploader: {log: {journal: {namespace: 'mail-2.x_y:z'}}}\n",
             {},
             [](const Configuration& c) { EXPECT_EQ(*c.Uploader.Log.Journal.Namespace, "mail-2.x_y:z"); }}),
    [](const auto& info) { return info.param.name; });

// The file the package installs as /etc/kelm-bot/config.yaml runs the mode
// that loses nothing, keeps its resume point in the unit's state
// directory, sends batches and serves the metrics and probes locally.
TEST(ShippedSettingsTest, RunTheDeliveryModeWithMetricsOnLoopback) {
  // The path starts from KELM_SOURCE_DIR, so the test does not depend on the directory it is run
  // from. The limit of 1 << 20 allows a file of up to 1048576 bytes.
  auto text = common::ReadWholeFile(std::string(KELM_SOURCE_DIR) + "/examples/config.yaml", 1 << 20);
  ASSERT_TRUE(text) << text.error().message();
  auto tree = ParseSettings(*text);
  ASSERT_TRUE(tree) << tree.error().message();
  // Decode ignores keys that name no field, so a misspelt key would pass the load below; this
  // check is what catches it.
  EXPECT_TRUE(FindUnknownKeys(*tree).empty());
  // Called without variables, so the values checked below come from the file and the defaults
  // alone.
  auto got = Load(*text);
  ASSERT_TRUE(got) << got.error().message();
  const auto& delivery = got->Uploader.Log.Delivery;
  // Ends the test if the section is missing, since its fields are read through the optional next.
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->StateFile, "/var/lib/kelm-bot/cursor");
  // BatchBytes is optional; comparing it with a number also fails when it holds no value.
  EXPECT_EQ(delivery->BatchBytes, 65536);
  EXPECT_EQ(got->Uploader.Log.UploadTopic, "journal");
  ASSERT_TRUE(got->Metrics);
  EXPECT_TRUE(got->Metrics->Enable);
  // The loopback address keeps the metrics reachable from the local machine only.
  EXPECT_EQ(got->Metrics->Address(), "127.0.0.1:9464");
  // The profiling listener has to stay off unless someone turns it on.
  EXPECT_FALSE(got->PProf.Enable);
}

// A line of three dashes begins a second YAML document. Its port of 2 must neither override the
// first document's 1 nor cause an error.
TEST(ParseSettingsTest, OnlyFirstDocumentCounts) {
  auto got = Load("pprof: {port: 1}\n---\npprof: {port: 2}\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->PProf.Port, 1);
}

}  // namespace
}  // namespace config
