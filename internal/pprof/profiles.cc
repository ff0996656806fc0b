/*
 * Collects profiles of the running process and returns them as strings. The CPU profile goes
 * through a temporary file written by a profiler library that is loaded on demand. Thread stacks
 * are gathered by signalling one thread at a time: the handler fills a single set of globals, and
 * the requesting thread waits for the flag before it reads them. Both use function-local mutexes,
 * but a second CPU request is turned away while a second stack request waits its turn. The rest
 * reads /proc, the allocator or the dynamic symbol tables directly.
 */
#include "internal/pprof/profiles.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/common/clock.h"
#include "internal/common/errno_text.h"
#include "internal/common/file_descriptor.h"
#include "internal/common/log.h"

namespace pprof::profiles {
namespace {

// Copies the stream to its end without asking for a size, since /proc files report a size of zero.
// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A name that is not a mangled C++ one, such as "main", makes the call fail and is returned
// unchanged. The result buffer comes from malloc, so it is released with free, which accepts null
// too.
std::string Demangled(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : name;
  std::free(demangled);
  return out;
}

// --- threads: each thread records its own stack in a signal handler ---

const int kStackSignal = SIGRTMIN + 3;
constexpr int kMaxFrames = 64;

// The thread whose stack is wanted now; 0 matches no thread, so between requests the handler does
// nothing.
std::atomic<pid_t> g_target{0};
// Set last by the handler, after the frames and the depth, so a reader that sees true also sees
// both.
std::atomic<bool> g_captured{false};
void* g_frames[kMaxFrames];
int g_depth = 0;

// Runs on the thread being sampled, either as the signal handler or by a direct call. A signal
// delivered after its turn is over fails the comparison and leaves the shared frames alone.
void CaptureStack(int) {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) != g_target.load()) return;
  g_depth = ::backtrace(g_frames, kMaxFrames);
  g_captured.store(true);
}

void InstallStackHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    void* warm_up[1];
    ::backtrace(warm_up, 1);  // loads the unwinder outside the handler
    struct sigaction action = {};
    action.sa_handler = CaptureStack;
    // SA_RESTART lets many system calls that the signal interrupts carry on, so that taking stacks
    // disturbs the sampled threads less.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(kStackSignal, &action, nullptr);
  });
}

// --- CPU profile: gperftools' profiler, loaded when first asked for ---

// The two entry points of libprofiler's C interface.
struct CpuProfiler {
  int (*start)(const char* path) = nullptr;
  void (*stop)() = nullptr;
};

// The profiler library is loaded on the first profile asked for, not
// linked: a service that is never profiled neither maps it nor runs its
// start-up code. Loaded once; a failure is reported each time.
common::Result<CpuProfiler> LoadCpuProfiler() {
  // The static keeps the first outcome, success or failure, so a failed load is not tried again.
  // The library handle is never closed, because the stored function pointers lead into it.
  static const common::Result<CpuProfiler> loaded = []() -> common::Result<CpuProfiler> {
    constexpr const char* kLibrary = "libprofiler.so.0";
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      return common::Fail(std::string("the CPU profiler library could not be loaded: ") + ::dlerror());
    }
    CpuProfiler profiler;
    profiler.start = reinterpret_cast<int (*)(const char*)>(::dlsym(library, "ProfilerStart"));
    profiler.stop = reinterpret_cast<void (*)()>(::dlsym(library, "ProfilerStop"));
    if (profiler.start == nullptr || profiler.stop == nullptr) {
      return common::Fail(std::string(kLibrary) + " has no ProfilerStart or ProfilerStop");
    }
    return profiler;
  }();
  return loaded;
}

std::string SymbolOf(void* address) {
  Dl_info info;
  if (::dladdr(address, &info) == 0) return "??";
  if (info.dli_sname != nullptr) return Demangled(info.dli_sname);
  return info.dli_fname != nullptr ? std::string("?? in ") + info.dli_fname : "??";
}

}  // namespace

std::string IndexPage() {
  return "<html><head><title>/debug/pprof/</title></head><body>\n"
         "<h1>/debug/pprof/</h1>\n<p>Profiles of kelm-bot:</p>\n<table>\n"
         "<tr><td><a href=\"profile?seconds=30\">profile</a></td><td>CPU profile over ?seconds=N (default 30), "
         "for google-pprof</td></tr>\n"
         "<tr><td><a href=\"heap\">heap</a></td><td>the allocator's view of live memory (malloc_info)</td></tr>\n"
         "<tr><td><a href=\"threads\">threads</a></td><td>each thread's name and stack</td></tr>\n"
         "<tr><td><a href=\"trace?seconds=5\">trace</a></td><td>execution trace over ?seconds=N (default 1), "
         "Chrome trace-event JSON for Perfetto</td></tr>\n"
         "<tr><td><a href=\"cmdline\">cmdline</a></td><td>the command line</td></tr>\n"
         "<tr><td><a href=\"symbol\">symbol</a></td><td>symbol lookup for the pprof tools</td></tr>\n"
         "<tr><td><a href=\"/debug/requests\">/debug/requests</a></td><td>recent RPCs (local peers only)"
         "</td></tr>\n"
         "<tr><td><a href=\"/debug/events\">/debug/events</a></td><td>channel events (local peers only)"
         "</td></tr>\n"
         "</table></body></html>\n";
}

std::optional<common::Result<std::string>> CpuProfile(std::chrono::seconds duration,
                                                      const std::function<bool()>& give_up) {
  static std::mutex one_at_a_time;
  // try_lock makes a second caller return at once instead of waiting up to the full duration. The
  // lock is held until the file has been read and removed.
  std::unique_lock<std::mutex> turn(one_at_a_time, std::try_to_lock);
  if (!turn.owns_lock()) return std::nullopt;
  auto profiler = LoadCpuProfiler();
  if (!profiler) return common::Result<std::string>(std::unexpected(profiler.error()));
  char path[] = "/tmp/kelm-bot-cpu-XXXXXX";
  // mkstemp replaces the X's in path and creates the file. Only the name is needed afterwards, so
  // the descriptor's scope ends with this if.
  if (common::FileDescriptor made(::mkstemp(path)); !made.valid()) {
    return common::Result<std::string>(common::Fail("mkstemp: " + common::ErrnoText(errno)));
  }
  // ProfilerStart returns zero on failure, and the temporary file is then removed here.
  if (!profiler->start(path)) {
    ::unlink(path);
    return common::Result<std::string>(common::Fail("the CPU profiler could not start"));
  }
  (void)common::SleepUnless(duration, give_up);  // cut short, the samples so far are the profile
  // The profiler reports its counts on standard error, undated; they go
  // to the log as lines of their own.
  std::string report = common::CaptureStandardError([&profiler] { profiler->stop(); });
  // Blank lines are skipped and a last line needs no newline: "a\n\nb" logs "a" and "b". At the
  // end, at becomes size + 1 and the loop stops.
  for (size_t at = 0, end; at < report.size(); at = end + 1) {
    end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    if (end > at) common::Log(std::string_view(report).substr(at, end - at));
  }
  std::string profile = ReadAll(path);
  ::unlink(path);
  return common::Result<std::string>(std::move(profile));
}

std::string HeapProfile() {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&data, &size);
  if (out == nullptr) return "";
  ::malloc_info(0, out);
  // data and size are dependable only after a flush or close, so the stream is closed before they
  // are read. The buffer then belongs to this function.
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

std::string ThreadsProfile() {
  static std::mutex one_at_a_time;
  // The target, flag, frames and depth exist once per process, so two requests at a time would mix
  // their stacks.
  std::lock_guard<std::mutex> turn(one_at_a_time);
  InstallStackHandler();
  std::vector<pid_t> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') tids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    ::closedir(dir);
  }
  pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::string out = "threads: " + std::to_string(tids.size()) + "\n";
  for (pid_t tid : tids) {
    std::string name = ReadAll("/proc/self/task/" + std::to_string(tid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += "\nthread " + std::to_string(tid) + " \"" + name + "\"" + (tid == self ? " (serving this request)" : "") +
           ":\n";
    // The flag must be cleared before the signal goes out, or the previous thread's frames could
    // be printed under this thread's name.
    g_captured.store(false);
    g_target.store(tid);
    if (tid == self) {
      CaptureStack(0);
    } else if (::syscall(SYS_tgkill, ::getpid(), tid, kStackSignal) != 0) {
      // The thread ended after the directory was listed, so the signal had nowhere to go.
      out += "    (gone)\n";
      continue;
    }
    // A thread that blocks the signal would never answer. The limit is per thread: ten silent ones
    // add about two seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (!g_captured.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    g_target.store(0);
    if (!g_captured.load()) {
      out += "    (no answer)\n";
      continue;
    }
    for (int i = 0; i < g_depth; ++i) {
      char address[32];
      std::snprintf(address, sizeof address, "    %p ", g_frames[i]);
      out += address + SymbolOf(g_frames[i]) + "\n";
    }
  }
  return out;
}

// Addresses are compared as numbers and the 0x prefix is optional, so "401000+0x401000+zz" looks
// up one address: the second is a repeat and "zz" is not hex.
std::string Symbolize(std::string_view addresses) {
  std::string out;
  std::set<unsigned long long> answered;
  while (!addresses.empty()) {
    size_t plus = addresses.find('+');
    std::string item(addresses.substr(0, plus));
    // Without a further "+" the rest becomes empty, which ends the loop after this item.
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    char* end = nullptr;
    unsigned long long value = std::strtoull(item.c_str(), &end, 16);
    if (item.empty() || *end != '\0' || !answered.insert(value).second) continue;
    Dl_info info;
    if (::dladdr(reinterpret_cast<void*>(value), &info) == 0 || info.dli_sname == nullptr) continue;
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "0x%016llx ", value);
    std::string line = prefix + Demangled(info.dli_sname) + "\n";
    // The size is checked before appending, so the answer ends on a whole line.
    if (out.size() + line.size() > kMaxSymbolAnswerBytes) break;
    out += line;
  }
  return out;
}

std::string CommandLine() { return ReadAll("/proc/self/cmdline"); }

}  // namespace pprof::profiles
