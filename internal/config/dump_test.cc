/*
 * Checks the dump as text: the tests start from a default Configuration, set a few values and
 * compare the whole output or a fragment of it. Many fragments carry indentation, commas and
 * neighbouring lines, so they pin a member's place as well as its value. The tests of tls, metrics
 * and delivery first show that the key is missing from the default dump.
 */
#include "internal/config/dump.h"

#include <gtest/gtest.h>

namespace config {
namespace {

// The one full comparison. It fixes which unset parts vanish (tls, fields, delivery, metrics) and
// which still show, such as matches as null. The raw string begins and ends at a brace, so a
// trailing newline in the dump would fail.
TEST(DumpJsonTest, ZeroRecord) {
  EXPECT_EQ(DumpJson(Configuration{}),
            R"({
    "pprof": {
        "enable": false,
        "host": "",
        "port": 0
    },
    "kelm_link_client": {
        "host": "",
        "port": 0,
        "publish_timeout": 0
    },
    "uploader": {
        "log": {
            "enabled": false,
            "journal": {
                "path": "",
                "since": 0,
                "num_from_tail": 0,
                "cursor": "",
                "matches": null
            },
            "window": {
                "duration": 0,
                "max_batch": 0
            },
            "upload_topic": ""
        }
    },
    "downloader": {}
})");
}

TEST(DumpJsonTest, SourceControlsOnlyWhenGiven) {
  Configuration c;
  // The empty list under _X has to come out as [] with no line break inside.
  c.Uploader.Log.Journal.Exclude = std::map<std::string, std::vector<std::string>>{{"PRIORITY", {"7"}}, {"_X", {}}};
  c.Uploader.Log.Journal.Namespace = "*";
  // emplace makes the section present before its member is set. The two names are not in sorted
  // order, so the test also shows that lists keep the order given.
  c.Uploader.Log.Fields.emplace().Exclude = std::vector<std::string>{"_CMDLINE", "_CAP_EFFECTIVE"};
  std::string dump = DumpJson(c);
  EXPECT_NE(dump.find(R"(                "matches": null,
                "exclude": {
                    "PRIORITY": [
                        "7"
                    ],
                    "_X": []
                },
                "namespace": "*"
            },
            "fields": {
                "exclude": [
                    "_CMDLINE",
                    "_CAP_EFFECTIVE"
                ]
            },
            "window": {)"),
            std::string::npos)
      << dump;
}

TEST(DumpJsonTest, MatchesSortedAndTextsEscaped) {
  Configuration c;
  // Given with _PID first, but the map sorts by byte, and P (0x50) comes before _ (0x5F).
  c.Uploader.Log.Journal.Matches = std::map<std::string, std::string>{{"_PID", "1"}, {"PRIORITY", "<3>"}};
  // The largest value would print as -1 if it passed through a signed 64-bit type.
  c.Uploader.Log.Journal.NumFromTail = UINT64_MAX;
  // A lone 0xFF byte is not valid UTF-8, so the replacement character is expected in its place.
  c.Uploader.Log.UploadTopic = "a&b\xFF";
  std::string dump = DumpJson(c);
  EXPECT_NE(dump.find(R"("num_from_tail": 18446744073709551615,)"), std::string::npos);
  EXPECT_NE(dump.find("\"matches\": {\n"
                      "                    \"PRIORITY\": \"\\u003c3\\u003e\",\n"
                      "                    \"_PID\": \"1\"\n"
                      "                }\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find(R"("upload_topic": "a\u0026b\ufffd")"), std::string::npos);
}

TEST(DumpJsonTest, TlsSectionFollowsPublishTimeoutOnlyWhenPresent) {
  Configuration c;
  EXPECT_EQ(DumpJson(c).find("\"tls\""), std::string::npos);
  c.KelmLinkClient.Tls = KelmLinkClientTls{"/ca.pem", "/c.pem", "/k.pem", "broker.test"};
  // The brace that ends tls has no comma, which pins it as the last member of its section.
  EXPECT_NE(DumpJson(c).find("        \"publish_timeout\": 0,\n"
                             "        \"tls\": {\n"
                             "            \"ca_file\": \"/ca.pem\",\n"
                             "            \"cert_file\": \"/c.pem\",\n"
                             "            \"key_file\": \"/k.pem\",\n"
                             "            \"server_name\": \"broker.test\"\n"
                             "        }\n"
                             "    },\n"),
            std::string::npos)
      << DumpJson(c);
}

TEST(DumpJsonTest, MetricsSectionLastOnlyWhenPresent) {
  Configuration c;
  EXPECT_EQ(DumpJson(c).find("\"metrics\""), std::string::npos);
  c.Metrics = Metrics{true, "127.0.0.1", 9100};
  // Matching the end of the dump proves that metrics comes last; downloader, which ends the zero
  // record, now needs a comma.
  EXPECT_TRUE(
      DumpJson(c).ends_with("    \"downloader\": {},\n"
                            "    \"metrics\": {\n"
                            "        \"enable\": true,\n"
                            "        \"host\": \"127.0.0.1\",\n"
                            "        \"port\": 9100\n"
                            "    }\n"
                            "}"))
      << DumpJson(c);
}

TEST(DumpJsonTest, DeliverySectionFollowsUploadTopicOnlyWhenPresent) {
  Configuration c;
  EXPECT_EQ(DumpJson(c).find("\"delivery\""), std::string::npos);
  c.Uploader.Log.UploadTopic = "t";
  c.Uploader.Log.Delivery = Delivery{"/var/lib/kelm-bot/cursor", 10, 4, true};
  EXPECT_NE(DumpJson(c).find("            \"upload_topic\": \"t\",\n"
                             "            \"delivery\": {\n"
                             "                \"state_file\": \"/var/lib/kelm-bot/cursor\",\n"
                             "                \"rate\": 10,\n"
                             "                \"in_flight\": 4,\n"
                             "                \"log_publishes\": true\n"
                             "            }\n"
                             "        }\n"),
            std::string::npos)
      << DumpJson(c);
}

// Present but empty differs from absent: {} here, null in the zero record.
TEST(DumpJsonTest, EmptyMatchesIsEmptyObject) {
  Configuration c;
  c.Uploader.Log.Journal.Matches.emplace();
  EXPECT_NE(DumpJson(c).find(R"("matches": {})"), std::string::npos);
}

}  // namespace
}  // namespace config
