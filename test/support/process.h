// Running a program under test as a child process.
//
// A Child owns the process it started: the destructor kills it (SIGKILL) if
// it is still running and reaps it. Its standard output and error go to
// files in a private temporary directory, readable at any time. Not
// thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit status, or the signal number
};

class Child {
 public:
  // Starts argv[0] (a path) with argv, in working directory cwd (empty: this
  // one), with the environment of this process changed by env (an empty
  // value unsets the variable).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signo);
  // Waits up to timeout for the process to end.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  std::string Stdout() const;
  std::string Stderr() const;
  // The last bytes of standard error (all of it when shorter): the end of
  // the log, for a failure's message.
  std::string StderrEnd(size_t bytes) const;
  // Waits up to timeout until the process has a handler for signo (read
  // from /proc), i.e. it no longer ends by the signal's default action.
  bool WaitForSignalHandler(int signo, std::chrono::milliseconds timeout);
  // Waits up to timeout until standard error contains text.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string dir_;
};

// Runs a program to its end (at most timeout) and returns everything.
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   const std::string& cwd = "", std::chrono::milliseconds timeout = std::chrono::seconds(20));

// CPU seconds (user and system) process pid has used so far.
double CpuSeconds(pid_t pid);

// What the threads process pid has now have done so far: run time in
// seconds (the scheduler's, to the nanosecond), context switches
// (voluntary and not), and how many there are.
struct ThreadsSample {
  double cpu_seconds = 0;
  uint64_t switches = 0;
  int threads = 0;
};
ThreadsSample SampleThreads(pid_t pid);

// A fresh temporary directory, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes content to the file name inside the directory; returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Whether the file at path holds text within timeout, read every 10 ms
// (a missing file holds nothing).
bool WaitForFileToHold(const std::string& path, const std::string& text, std::chrono::milliseconds timeout);

// A TCP port on 127.0.0.1 that nothing listens on now.
int FreeTcpPort();

}  // namespace testsupport
