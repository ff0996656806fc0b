// The least a journal follower can cost while the journal is quiet: open a
// directory with libsystemd (loaded at run time, as the service does), step
// to its end, then wait 100 ms at a time for ever. A process of its own,
// linked with nothing else, for service_idle_bench's reference.
//
//   build/bare_wait_loop DIR
#include <dlfcn.h>

#include <cstdint>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW);
  if (lib == nullptr) return 1;
  using Open = int(void**, const char*, int);
  using Next = int(void*);
  using Wait = int(void*, uint64_t);
  auto open = reinterpret_cast<Open*>(::dlsym(lib, "sd_journal_open_directory"));
  auto next = reinterpret_cast<Next*>(::dlsym(lib, "sd_journal_next"));
  auto wait = reinterpret_cast<Wait*>(::dlsym(lib, "sd_journal_wait"));
  if (open == nullptr || next == nullptr || wait == nullptr) return 1;
  void* j = nullptr;
  if (open(&j, argv[1], 0) < 0) return 1;
  while (next(j) > 0) {
  }
  while (true) wait(j, 100000);
}
