// What the profiling listener serves: runtime profiles of this process in
// forms the pprof tools and a browser read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace pprof::profiles {

// The index page of /debug/pprof/ with links to every profile.
std::string IndexPage();

// A CPU profile of the whole process over duration, in gperftools' format
// (google-pprof reads it). One at a time: nullopt while another runs.
// Stops early (sampling ends, the turn is free) once give_up() holds.
std::optional<common::Result<std::string>> CpuProfile(
    std::chrono::seconds duration, const std::function<bool()>& give_up = [] { return false; });

// The allocator's view of live memory (glibc malloc_info, XML).
std::string HeapProfile();

// Every thread's name and stack.
std::string ThreadsProfile();

// The symbol protocol of the pprof tools: "+"-separated hex addresses in,
// one "0xADDR name" line per known address out, each address once, and
// at most kMaxSymbolAnswerBytes of them (the lines that would go beyond
// are left out): a request cannot make an answer many times its size.
inline constexpr size_t kMaxSymbolAnswerBytes = 1 << 20;
std::string Symbolize(std::string_view addresses);

// The command line as invoked, NUL-separated.
std::string CommandLine();

}  // namespace pprof::profiles
