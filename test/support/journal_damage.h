// Damage done to a journal file on purpose, a few bytes at a known object.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test/support/process.h"

namespace testsupport {

// How to damage the data object that holds a datum.
enum class DataDamage {
  kNoEquals,         // its "=" becomes "_": a datum without "="
  kCompressionFlag,  // its object flags say compressed (XZ), which it is not
};

// Damages the data object whose payload is datum (which must hold "=" and
// appear once in the file); false when it cannot be found.
inline bool DamageDatum(const std::string& path, const std::string& datum, DataDamage damage) {
  std::string file = ReadFile(path);
  size_t payload = file.find(datum);
  if (payload == std::string::npos || payload < 16) return false;
  // The object header: 8-aligned, type 1 (data), its size ending with the
  // payload.
  size_t object = std::string::npos;
  for (size_t at = (payload - 16) & ~size_t(7); payload - at <= 128; at -= 8) {
    uint64_t size = 0;
    std::memcpy(&size, file.data() + at + 8, 8);
    if (file[at] == 1 && size == payload + datum.size() - at) {
      object = at;
      break;
    }
    if (at < 8) break;
  }
  if (object == std::string::npos) return false;
  size_t offset = damage == DataDamage::kNoEquals ? payload + datum.find('=') : object + 1;
  char byte = damage == DataDamage::kNoEquals ? '_' : char(0x01);
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool written = ::pwrite(fd, &byte, 1, off_t(offset)) == 1;
  ::close(fd);
  return written;
}

// The offsets of a journal file's entry objects, in file order; empty
// when it cannot be read.
inline std::vector<size_t> EntryObjects(const std::string& file) {
  auto number = [&](size_t at) {
    uint64_t value = 0;
    std::memcpy(&value, file.data() + at, 8);
    return value;
  };
  std::vector<size_t> entries;
  if (file.size() < 208) return entries;
  for (uint64_t at = number(88), tail = number(136); at <= tail && at + 16 <= file.size();) {
    uint64_t size = number(at + 8);
    if (size == 0) break;
    if (file[at] == 3) entries.push_back(at);
    at += (size + 7) & ~uint64_t(7);
  }
  return entries;
}

inline bool WriteAt(const std::string& path, size_t offset, const void* bytes, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool written = ::pwrite(fd, bytes, size, off_t(offset)) == ssize_t(size);
  ::close(fd);
  return written;
}

// Gives entry index (0 the first) of a journal file the sequence number
// seqnum, leaving the header as it is.
inline bool SetEntrySeqnum(const std::string& path, size_t index, uint64_t seqnum) {
  std::vector<size_t> entries = EntryObjects(ReadFile(path));
  return index < entries.size() && WriteAt(path, entries[index] + 16, &seqnum, 8);
}

// Makes a journal file read as the continuation of another: it takes the
// sequence-number ID of the file at id_from, and its entries are numbered
// from first on, as journald numbers entries across its rotations.
inline bool Renumber(const std::string& path, const std::string& id_from, uint64_t first) {
  std::string id = ReadFile(id_from).substr(72, 16);
  std::vector<size_t> entries = EntryObjects(ReadFile(path));
  if (id.size() != 16 || entries.empty() || !WriteAt(path, 72, id.data(), 16)) return false;
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t seqnum = first + i;
    if (!WriteAt(path, entries[i] + 16, &seqnum, 8)) return false;
  }
  uint64_t head = first, tail = first + entries.size() - 1;
  return WriteAt(path, 160, &tail, 8) && WriteAt(path, 168, &head, 8);
}

}  // namespace testsupport
