// Sends this process's standard error to a file until destroyed, so a
// test can read what was logged.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "test/support/process.h"

namespace testsupport {

class StandardErrorToFile {
 public:
  explicit StandardErrorToFile(const std::string& path) : path_(path), saved_(::dup(2)) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(file), 2);
    std::fclose(file);
  }
  ~StandardErrorToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StandardErrorToFile(const StandardErrorToFile&) = delete;
  StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;
  std::string Text() const { return ReadFile(path_); }

 private:
  std::string path_;
  int saved_;
};

}  // namespace testsupport
