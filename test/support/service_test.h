// A fixture for tests of the real kelm-bot binary: a private directory, a
// journal directory, a test CA trusted through SSL_CERT_FILE, the
// development broker in this process, and the bot started as a child.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kelm-link/devbroker/broker.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace testsupport {

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest()
      : journal_dir_(dir_.path() + "/journal"),
        trust_file_(dir_.Write("ca.pem", authority_.cert_pem())),
        leaf_(authority_.Issue()) {
    std::filesystem::create_directories(journal_dir_);
  }

  // Starts the broker on 127.0.0.1 (port 0: a free one) and notes its port.
  void StartBroker(devbroker::BrokerOptions options = {}, int port = 0) {
    auto broker = devbroker::Broker::Start("127.0.0.1:" + std::to_string(port), leaf_.cert_pem, leaf_.key_pem, options);
    ASSERT_TRUE(broker) << broker.error().message();
    broker_ = std::move(*broker);
    port_ = broker_->port();
  }

  // Starts kelm-bot publishing to the broker on topic "logs"; journal is the
  // body of the journal section (empty: follow journal_dir_). Returns once
  // its signal queue is registered.
  std::unique_ptr<Child> StartBot(int max_batch = 16, std::string journal = "") {
    if (journal.empty()) journal = "path: '" + journal_dir_ + "'";
    dir_.Write("config.yaml", "kelm_link_client: {host: 127.0.0.1, port: " + std::to_string(port_) +
                                  "}\n"
                                  "uploader:\n  log:\n    upload_topic: logs\n"
                                  "    journal: {" +
                                  journal +
                                  "}\n"
                                  "    window: {max_batch: " +
                                  std::to_string(max_batch) + "}\n");
    auto bot = std::make_unique<Child>(std::vector<std::string>{KELM_BOT_BINARY, "-cp", dir_.path()},
                                       std::map<std::string, std::string>{{"SSL_CERT_FILE", trust_file_}});
    EXPECT_TRUE(bot->WaitForSignalHandler(SIGTERM, std::chrono::seconds(10)));
    return bot;
  }

  // Sends signo and expects the shut-down to end with status 0.
  void ExpectCleanStop(Child& bot, int signo = SIGTERM) {
    bot.Signal(signo);
    auto status = bot.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status) << "did not stop";
    EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
    EXPECT_EQ(status->code, 0) << bot.StderrEnd(6000);
  }

  TempDir dir_;
  TestAuthority authority_;
  std::string journal_dir_;
  std::string trust_file_;
  KeyPair leaf_;
  std::unique_ptr<devbroker::Broker> broker_;
  int port_ = 0;
};

}  // namespace testsupport
