// Serving plain HTTP to operators (the profiling and metrics listeners)
// with cpp-httplib: binding the configured address the way the settings
// spell it, and serving connections so that stalled clients cannot hold
// the listener.
#pragma once

#include <httplib.h>

#include <string>

namespace http {

// Serves each connection on a thread of its own named thread_name (at most
// 64 at once, further ones wait), with a 10 s limit for a request's head
// and body and 60 s for writing an answer; handlers themselves may take as
// long as they need. A thread that cannot be had does not end the process.
void UseConnectionThreads(httplib::Server& server, const std::string& thread_name);

// Binds server to address ("host:port"; an empty host is every local
// address, IPv6 and IPv4; IPv6 literals in brackets; port 0 any free port)
// and serves on the calling thread. When it cannot listen the process ends
// with the fatal log line "listen tcp ADDRESS: REASON" (status 1); when
// serving ends, with "NAME on ADDRESS stopped serving".
[[noreturn]] void ServeOrDie(httplib::Server& server, const std::string& address, const std::string& name);

}  // namespace http
