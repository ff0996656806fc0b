// The profiling listener: a plain HTTP server for operators, started only
// when pprof.enable is true.
//
// It serves exactly these routes: /debug/pprof/ (an index; named profiles
// "heap" and "threads" below it), /debug/pprof/cmdline,
// /debug/pprof/profile, /debug/pprof/symbol, /debug/pprof/trace,
// /debug/requests and /debug/events; everything else is 404. The last two
// answer only peers connecting from a loopback address (the peer's address
// is taken from the connection); any other peer gets 401 "not allowed".
// When listening fails, or serving ends, the process ends with a fatal log
// line (status 1), at any time.
#pragma once

#include <string>

namespace pprof {

// Starts the listener on a thread of its own for address ("host:port"; an
// empty host is every local address, port 0 any free port) and returns at
// once, without waiting for it to listen.
void StartProfilingListener(const std::string& address);

// Whether a peer address may read the RPC trace pages.
bool IsLoopbackPeer(const std::string& peer);

}  // namespace pprof
