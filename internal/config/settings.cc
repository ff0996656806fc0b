/*
 * Joins hosts and ports into addresses, and keeps the process-wide record as a function-local
 * static, constructed on the first call to Global().
 */
#include "internal/config/settings.h"

namespace config {

std::string PProf::Address() const { return Host + ":" + std::to_string(Port); }

std::string KelmLinkClient::BrokerAddress() const { return Host + ":" + std::to_string(Port); }

std::string Metrics::Address() const { return Host + ":" + std::to_string(Port); }

Configuration& Global() {
  static Configuration configuration;
  return configuration;
}

}  // namespace config
