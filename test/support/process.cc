/*
 * Runs programs as child processes for tests and watches them from outside. A child's output goes
 * to files in a directory of its own, so it cannot block on a full pipe and can be read while it
 * runs. Waiting is done by polling against a steady-clock deadline: for text in a file, for the
 * exit, or for a signal handler. Thread counts and processor time come from /proc. Destroying a
 * child kills it if it has not been reaped and removes its files.
 */
#include "test/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

// A file that cannot be opened reads as empty, so callers can poll for one that does not exist
// yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool WaitForFileToHold(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, for text that came during the final sleep; it also makes a zero timeout check
  // once.
  return ReadFile(path).find(text) != std::string::npos;
}

// Binds to port 0, so the kernel picks the port, and reads the choice back. Nothing holds the port
// once this returns, so use it soon.
int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TempDir::TempDir() {
  char pattern[] = "/tmp/kelm-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

// The environment given is laid over the inherited one, and an empty value removes the name.
// argv[0] must be a path, as execv does not search PATH; a relative one is resolved after the
// change to cwd. A failed chdir or execv shows up as exit code 127.
Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& cwd) {
  char pattern[] = "/tmp/kelm-child-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  std::string out_path = dir_ + "/stdout";
  std::string err_path = dir_ + "/stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Signals arrive with their default handling, as from a shell.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Child::~Child() {
  // Once the child is reaped its process ID may belong to another process, so the kill is only for
  // one not yet waited for.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int ignored;
    ::waitpid(pid_, &ignored, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void Child::Signal(int signo) { ::kill(pid_, signo); }

std::optional<ExitStatus> Child::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the status is kept for later calls.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      s.exited = WIFEXITED(raw);
      // The code is the exit code when exited is true, and otherwise the number of the signal that
      // ended the child.
      s.code = s.exited ? WEXITSTATUS(raw) : WTERMSIG(raw);
      status_ = s;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Child::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Child::Stderr() const { return ReadFile(dir_ + "/stderr"); }

std::string Child::StderrEnd(size_t bytes) const {
  std::string log = Stderr();
  return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForFileToHold(dir_ + "/stderr", text, timeout);
}

// Lets a test hold back a signal until the child has a handler for it; before that the default
// action could end the child.
bool Child::WaitForSignalHandler(int signo, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string path = "/proc/" + std::to_string(pid_) + "/status";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
      // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is 0x4000.
      if (caught & (1ull << (signo - 1))) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

RunResult RunToEnd(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& cwd, std::chrono::milliseconds timeout) {
  Child child(argv, env, cwd);
  RunResult result;
  auto status = child.Wait(timeout);
  if (!status) {
    // The child is still running here. Its output is read below, and the SIGKILL reported is sent
    // by the destructor on return.
    result.status = {false, SIGKILL};
  } else {
    result.status = *status;
  }
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ")", so counting starts
  // after the last ")".
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cstmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both times are in clock ticks: 250 ticks at 100 a second are 2.5 seconds.
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

ThreadsSample SampleThreads(pid_t pid) {
  ThreadsSample s;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++s.threads;
    std::ifstream schedstat(task.path() / "schedstat");
    uint64_t run_ns = 0;
    // The first number in schedstat is the thread's time on a processor in nanoseconds; it stays 0
    // if the thread has gone.
    schedstat >> run_ns;
    s.cpu_seconds += double(run_ns) / 1e9;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // Matches both the voluntary and the nonvoluntary line, so switches is their sum over the
      // threads.
      if (line.find("ctxt_switches:") != std::string::npos) s.switches += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return s;
}

}  // namespace testsupport
