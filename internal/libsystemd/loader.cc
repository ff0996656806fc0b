#include "internal/libsystemd/loader.h"

#include <dlfcn.h>

#include <memory>

#include "internal/common/quote.h"

namespace libsystemd {
namespace {

std::vector<std::string> DefaultNames() {
  return {"libsystemd-journal.so.0", "libsystemd-journal.so", "libsystemd.so.0", "libsystemd.so"};
}

std::unique_ptr<LibraryLoader>& ProcessLoader() {
  static std::unique_ptr<LibraryLoader> loader = std::make_unique<LibraryLoader>(DefaultNames());
  return loader;
}

}  // namespace

LibraryLoader::LibraryLoader(std::vector<std::string> names) : names_(std::move(names)) {}

common::Result<void*> LibraryLoader::Symbol(std::string_view name) {
  std::lock_guard<std::mutex> hold(lock_);
  if (library_ == nullptr) {
    for (const auto& candidate : names_) {
      library_ = ::dlopen(candidate.c_str(), RTLD_LAZY);
      if (library_ != nullptr) break;
    }
    if (library_ == nullptr) return common::Fail("unable to open a handle to the library");
  }
  if (auto it = table_.find(name); it != table_.end()) return it->second;
  std::string symbol(name);
  ::dlerror();
  void* address = ::dlsym(library_, symbol.c_str());
  if (const char* error = ::dlerror()) {
    return common::Fail("error resolving symbol " + common::Quote(name) + ": " + error);
  }
  table_.emplace(std::move(symbol), address);
  return address;
}

LibraryLoader& Systemd() { return *ProcessLoader(); }

void OverrideSystemdNamesForTest(std::vector<std::string> names) {
  ProcessLoader() = std::make_unique<LibraryLoader>(std::move(names));
}

}  // namespace libsystemd
