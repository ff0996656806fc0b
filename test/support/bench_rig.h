// What the benchmarks against the development broker share: a directory,
// a test authority with a broker certificate and the trust file naming
// it, brokers made on free ports, and a wait that polls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kelm-link/devbroker/broker.h"
#include "test/support/process.h"
#include "test/support/tls.h"

namespace testsupport {

struct BenchRig {
  TempDir dir;
  TestAuthority authority;
  KeyPair leaf = authority.Issue();
  std::string trust = dir.Write("ca.pem", authority.cert_pem());

  // A broker on a free loopback port.
  std::unique_ptr<devbroker::Broker> NewBroker(devbroker::BrokerOptions options = {}) {
    return std::move(*devbroker::Broker::Start("127.0.0.1:0", leaf.cert_pem, leaf.key_pem, std::move(options)));
  }
};

// Polls done every 20 ms until it holds (true) or limit passes (false).
// Polls rather than waits: a waiter on the broker's condition would be
// woken by every arrival and take a core's share from what is measured.
inline bool PollUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace testsupport
