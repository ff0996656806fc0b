// Finding and loading libsystemd while the program runs.
//
// The library is opened with dlopen on first use, trying
// "libsystemd-journal.so.0", "libsystemd-journal.so", "libsystemd.so.0" and
// "libsystemd.so" in turn; it is never unloaded. Functions are looked up
// once per name and remembered. A failed load remembers nothing, so the
// next use tries again. One lock guards the library handle and the table;
// it is never held together with a journal's lock. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"
#include "internal/libsystemd/functions.h"

namespace libsystemd {

class LibraryLoader {
 public:
  explicit LibraryLoader(std::vector<std::string> names);

  // The address of the named function. Fails with "unable to open a handle
  // to the library" or "error resolving symbol %q: %v".
  common::Result<void*> Symbol(std::string_view name);

  // Typed lookup of one of the functions of sd_journal.h.
  template <class F>
  common::Result<F*> Function(SdFunction<F> function) {
    auto address = Symbol(function.name);
    if (!address) return std::unexpected(address.error());
    return reinterpret_cast<F*>(*address);
  }

 private:
  std::mutex lock_;
  std::vector<std::string> names_;
  void* library_ = nullptr;
  std::map<std::string, void*, std::less<>> table_;
};

// The process-wide loader used by every journal operation.
LibraryLoader& Systemd();

// Replaces the library names the process-wide loader tries. For tests that
// need a machine without libsystemd; call before the first journal use.
void OverrideSystemdNamesForTest(std::vector<std::string> names);

}  // namespace libsystemd
