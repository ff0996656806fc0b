// A record of the shared client's recent RPCs and channel events, served by
// the profiling listener's /debug/requests and /debug/events pages.
//
// Off unless Enable() was called at start-up (when the profiling listener
// runs): every recording site then costs one relaxed atomic load. Both
// lists are bounded rings of the latest entries. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace pubsub::record {

void Enable();
bool Enabled();

// One finished call: its method, when it started, how long it took and its
// outcome ("OK" or the error text).
void Call(std::string_view method, std::chrono::system_clock::time_point started,
          std::chrono::steady_clock::duration took, std::string_view outcome);

// A channel event: an opening, a connectivity change, a close.
void Event(std::string_view text);

// The rings as plain text, newest last.
std::string RequestsText();
std::string EventsText();

}  // namespace pubsub::record
