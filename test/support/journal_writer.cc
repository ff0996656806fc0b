/*
 * Builds entries in memory, turns them into journal export text and pipes that into
 * systemd-journal-remote, which writes the journal file. The cached journal runs this path batch
 * by batch and marks its directory once the last batch is in, so a half-built one is not reused.
 */
#include "test/support/journal_writer.h"

#include <algorithm>

#include <fstream>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace testsupport {
namespace {

// The text form ends a value at the newline, so a value holding one must go out with its length
// instead. The unsigned char matters: bytes from 0x80 up would be negative in a signed char.
bool NeedsBinaryForm(const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7F) return true;
  }
  return false;
}

// Lowest byte first, whatever the host's byte order: 258 (0x0102) gives 02 01 and then six zero
// bytes.
void AppendLe64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string ExportFormat(const std::vector<ExportEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += "__REALTIME_TIMESTAMP=" + std::to_string(entry.realtime_usec) + "\n";
    out += "__MONOTONIC_TIMESTAMP=" + std::to_string(entry.monotonic_usec) + "\n";
    for (const auto& [name, value] : entry.fields) {
      if (NeedsBinaryForm(value)) {
        out += name + "\n";
        AppendLe64(out, value.size());
        out += value + "\n";
      } else {
        out += name + "=" + value + "\n";
      }
    }
    // The empty line ends the entry; without it the next entry's fields would run into this one.
    out += "\n";
  }
  return out;
}

bool AppendJournal(const std::string& journal_file, const std::vector<ExportEntry>& entries) {
  // The path stands between single quotes in a shell command, so it must not hold a single quote
  // itself. The "-" makes the tool read standard input.
  std::string command = "/lib/systemd/systemd-journal-remote -o '" + journal_file + "' - 2>/dev/null";
  FILE* remote = ::popen(command.c_str(), "w");
  if (remote == nullptr) return false;
  std::string text = ExportFormat(entries);
  size_t written = std::fwrite(text.data(), 1, text.size(), remote);
  // pclose waits for the tool to end, so the file is written by the time this returns.
  int status = ::pclose(remote);
  return written == text.size() && status == 0;
}

uint64_t NowUsec() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::vector<ExportEntry> RealisticEntries(size_t count, uint64_t first_usec, const std::string& prefix) {
  static const char* kUnits[] = {"ssh.service", "cron.service", "nginx.service", "systemd-logind.service"};
  std::vector<ExportEntry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ExportEntry e;
    e.realtime_usec = first_usec + i * 1000;
    e.monotonic_usec = 5000000 + i * 1000;
    std::string unit = kUnits[i % 4];
    // 97 shares no factor with the 4 units, so a pair of unit and PID comes back only after 388
    // entries.
    std::string pid = std::to_string(1000 + i % 97);
    e.fields = {
        {"_BOOT_ID", "4f0c2d2b8a7e4c5c9a1d3e5f7a9b1c3d"},
        {"_MACHINE_ID", "0123456789abcdef0123456789abcdef"},
        {"_HOSTNAME", "fleet-node-17"},
        {"PRIORITY", std::to_string(3 + i % 4)},
        {"SYSLOG_FACILITY", "3"},
        {"SYSLOG_IDENTIFIER", unit.substr(0, unit.find('.'))},
        {"_PID", pid},
        {"_UID", "0"},
        {"_GID", "0"},
        {"_COMM", unit.substr(0, unit.find('.'))},
        {"_EXE", "/usr/sbin/" + unit.substr(0, unit.find('.'))},
        {"_CMDLINE", "/usr/sbin/" + unit.substr(0, unit.find('.')) + " -D --config /etc/default"},
        {"_CAP_EFFECTIVE", "1ffffffffff"},
        {"_SYSTEMD_CGROUP", "/system.slice/" + unit},
        {"_SYSTEMD_UNIT", unit},
        {"_SYSTEMD_SLICE", "system.slice"},
        {"_TRANSPORT", "stdout"},
        {"_STREAM_ID", "9c1d4e2f7a8b4c3d9e0f1a2b3c4d5e6f"},
        {"MESSAGE", prefix + " " + std::to_string(i) + ": accepted connection from 192.0.2." + std::to_string(i % 250) +
                        " port " + std::to_string(40000 + i % 20000) + " <ok> & \"done\""},
    };
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string CachedRealisticJournal(size_t count) {
  std::string dir = "/tmp/kelm-bench-journal-" + std::to_string(count);
  // The marker is written last. A directory without it comes from a run that did not finish and is
  // built anew.
  if (std::filesystem::exists(dir + "/complete")) return dir;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Entries are 1000 microseconds apart, so the journal ends about now: with a count of 20,000 it
  // starts 20 seconds ago.
  uint64_t first = NowUsec() - count * 1000;
  for (size_t done = 0; done < count;) {
    size_t batch = std::min<size_t>(20000, count - done);
    // Entry numbers restart at 0 in each batch, so the prefix carries the batch start: entry
    // 20,005 reads "bench 20000 5".
    if (!AppendJournal(dir + "/bench.journal",
                       RealisticEntries(batch, first + done * 1000, "bench " + std::to_string(done)))) {
      return "";
    }
    done += batch;
  }
  std::ofstream(dir + "/complete").close();
  return dir;
}

}  // namespace testsupport
