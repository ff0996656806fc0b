// Damage done to a journal file on purpose, a few bytes at a known object.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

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

}  // namespace testsupport
