// kelm-link-devbroker: a kelm-link broker for development and tests.
//
//   kelm-link-devbroker --cert FILE --key FILE [--listen HOST:PORT] [--print]
//                       [--record FILE] [--refuse CODE[:DESCRIPTION]] [--delay MS]
//                       [--client-ca FILE] [--entries] [--refuse-compression]
//                       [--max-message-bytes N]
//
// --entries prints and records whole journal entries, taken out of batches
// and put back together from their pieces by the consumers' rule
// (reassembler.h), instead of each message.
//
// Messages compressed with gzip or deflate are taken unless
// --refuse-compression is given.
//
// --client-ca requires every client to present a certificate signed by an
// authority in FILE.
//
// Writes "listening on HOST:PORT" to standard error once it serves, then
// runs until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "kelm-link/devbroker/broker.h"
#include "kelm-link/pubsub/rpc_log.h"

namespace {

// Kept apart from kOptions so that a usage error prints these few lines and only --help prints
// both.
constexpr const char* kSynopsis =
    "usage: kelm-link-devbroker --cert FILE --key FILE [--listen HOST:PORT] [--print]\n"
    "                           [--record FILE] [--refuse CODE[:DESCRIPTION]] [--delay MS]\n"
    "                           [--client-ca FILE] [--entries] [--refuse-compression]\n"
    "                           [--max-message-bytes N]\n";

constexpr const char* kOptions =
    "\n"
    "A kelm-link broker for development and tests: serves Publish and Subscribe\n"
    "over TLS until SIGINT or SIGTERM, after writing \"listening on HOST:PORT\"\n"
    "to standard error.\n"
    "\n"
    "  --cert FILE, --key FILE   the broker's certificate chain and key (PEM)\n"
    "  --listen HOST:PORT        where to listen (default 127.0.0.1:8443; port 0: a free one)\n"
    "  --client-ca FILE          require client certificates signed by these authorities\n"
    "  --print                   write each message to standard output, one line each:\n"
    "                            topic:\"TOPIC\" payload:\"PAYLOAD\" (text format, escaped)\n"
    "  --record FILE             append each message to FILE as\n"
    "                            \"<topic bytes> <payload bytes>\\n\" TOPIC PAYLOAD \"\\n\",\n"
    "                            the two counts in decimal, the topic and payload raw\n"
    "  --entries                 print and record whole journal entries, taken out of\n"
    "                            batches and put back together from their pieces,\n"
    "                            instead of each message\n"
    "  --refuse CODE[:TEXT]      answer every Publish with this status (name or number)\n"
    "  --delay MS                wait this long before answering each Publish\n"
    "  --refuse-compression      take no compressed message (gzip and deflate are taken)\n"
    "  --max-message-bytes N     the largest message taken (default 4 MiB)\n"
    "  --help, -h                this text\n";

// Gives exit status 2 for a bad command line or an unreadable file, apart from the 1 that main
// returns when the broker cannot start.
int Usage(const char* error) {
  if (error != nullptr) std::cerr << error << "\n";
  std::cerr << kSynopsis;
  return 2;
}

// Returns false, leaving out untouched, when the file cannot be opened. Binary mode passes the PEM
// text on byte for byte.
bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8443", cert_path, key_path;
  devbroker::BrokerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by moving i, so the loop does not read it as an option. For
    // "--delay 50", i ends on "50" and the loop goes on after it. At the end of the arguments it
    // gives nullptr and leaves i alone.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--help" || arg == "-h") {
      std::cout << kSynopsis << kOptions;
      return 0;
    }
    // Options without a value must be handled before value() is called, or "--print --cert FILE"
    // would lose "--cert" as the value of --print.
    if (arg == "--entries") {
      options.entries = true;
      continue;
    }
    if (arg == "--print") {
      options.print = true;
      continue;
    }
    if (arg == "--refuse-compression") {
      options.refuse_compression = true;
      continue;
    }
    if ((v = value()) == nullptr) return Usage(("missing value for " + arg).c_str());
    if (arg == "--listen") {
      listen = v;
    } else if (arg == "--cert") {
      cert_path = v;
    } else if (arg == "--key") {
      key_path = v;
    } else if (arg == "--client-ca") {
      if (!ReadText(v, &options.client_ca_pem)) return Usage(("cannot read " + std::string(v)).c_str());
    } else if (arg == "--record") {
      options.record_path = v;
    } else if (arg == "--max-message-bytes") {
      options.max_message_bytes = std::atoi(v);
    } else if (arg == "--delay") {
      options.delay = std::chrono::milliseconds(std::atoll(v));
    } else if (arg == "--refuse") {
      std::string refusal = v;
      // Splits at the first colon only: "14:a:b" gives code "14" and description "a:b". Without a
      // colon find returns npos, so the whole text is the code and the default description stays.
      std::string code = refusal.substr(0, refusal.find(':'));
      options.refuse = devbroker::ParseStatusCode(code);
      // An empty refuse means that nothing is refused, so a mistyped code has to stop here or the
      // broker would accept every message.
      if (!options.refuse) return Usage(("unknown status code " + code).c_str());
      if (refusal.find(':') != std::string::npos) options.refuse_description = refusal.substr(refusal.find(':') + 1);
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  // Checked after the loop, since the options may come in any order.
  if (cert_path.empty() || key_path.empty()) return Usage("--cert and --key are required");
  std::string cert, key;
  if (!ReadText(cert_path, &cert)) return Usage(("cannot read " + cert_path).c_str());
  if (!ReadText(key_path, &key)) return Usage(("cannot read " + key_path).c_str());

  // Called before Start, ahead of the first gRPC object this program makes.
  pubsub::SilenceRpcStackLog();
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit the mask. A server thread with these signals unblocked could receive one
  // and end the process by the default action, and sigwait below would never see it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any server thread exists

  // An address that cannot be bound ends here with status 1, before anything says that the broker
  // is listening.
  auto broker = devbroker::Broker::Start(listen, cert, key, options);
  if (!broker) {
    std::cerr << broker.error().message() << "\n";
    return 1;
  }
  // Cut at the last colon, so "[::1]:8443" gives the host "[::1]".
  std::string host = listen.substr(0, listen.rfind(':'));
  std::cerr << "listening on " << host << ":" << (*broker)->port() << std::endl;
  int signo = 0;
  // Takes a blocked signal even if it came while the broker was starting, as it stays pending
  // until now. Both signals lead to the same shutdown and to status 0.
  sigwait(&stop, &signo);
  (*broker)->Stop();
  return 0;
}
