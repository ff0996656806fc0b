// Cost of loading a typical configuration file: parse, overlay, decode and
// dump, beside the cost of parsing the same text with yaml-cpp alone.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include "internal/config/decode.h"
#include "internal/config/dump.h"
#include "internal/config/locate.h"
#include "internal/config/overlay.h"
#include "internal/config/tree.h"

namespace {

const char* kTypical = R"(# a typical deployment
pprof:
  enable: false
  host: 127.0.0.1
  port: 6060
kelm_link_client:
  host: broker.internal
  port: 8443
  publish_timeout: 5s
uploader:
  log:
    enabled: true
    upload_topic: journal
    journal:
      path: ""
      since: -1h
      num_from_tail: 0
      cursor: ""
      matches:
        PRIORITY: 3
        _SYSTEMD_UNIT: ssh.service
    window:
      duration: 1s
      max_batch: 64
downloader: {}
)";

void BM_LoadTypicalConfig(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = config::ParseSettings(kTypical);
    config::ApplyEnvironment(*tree, config::ProcessEnv);
    config::Configuration c;
    auto decoded = config::Decode(*tree, c);
    std::string dump = config::DumpJson(c);
    benchmark::DoNotOptimize(dump);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_LoadTypicalConfig)->Unit(benchmark::kMicrosecond);

// Reference: yaml-cpp parsing the same text, without our decoding rules.
void BM_ReferenceYamlCppParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    YAML::Node node = YAML::Load(kTypical);
    benchmark::DoNotOptimize(node);
  }
}
BENCHMARK(BM_ReferenceYamlCppParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
