// Survives journal files that shrink under the reader.
//
// libsystemd reads journal files through shared memory maps. When a file is
// truncated while mapped, touching the lost region raises SIGBUS, which would
// kill the process. The guard answers such a fault by mapping zero-filled
// memory over the faulting page, so the read continues: libsystemd then
// takes the zeros for the end of the file (following goes on) or for a
// damaged object (an ordinary error such as "bad message" ends following
// the usual way).
//
// Only that one kind of SIGBUS is answered: si_code BUS_ADRERR (an access
// beyond the end of a mapped file) at an address that /proc/self/maps shows
// inside a mapping of a journal file (a path ending in ".journal" or
// ".journal~"). The handler reads that file with open, read and close
// alone, which are async-signal-safe. Every other SIGBUS (one sent by kill,
// a hardware memory error, a fault in any other mapping) gets the default
// action back and ends the process as it would without the guard. Once a
// page is replaced it is anonymous memory and cannot fault again, so there
// is no limit on the number of faults answered over the process's life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/common/error.h"

namespace journal {

// Installs the process-wide SIGBUS handler. Call once, before the journal is
// opened. Fails when the handler cannot be installed.
common::Status InstallTruncationGuard();

// Whether address lies in a mapping of a journal file, by /proc/self/maps;
// if so and path is given, the file's path is copied there (cut to
// path_size - 1 bytes, terminated). Async-signal-safe; false when the maps
// cannot be read.
bool InJournalFileMapping(const void* address, char* path = nullptr, size_t path_size = 0);

// Faults answered on the calling thread so far: a reader that sees the
// count change while it read an entry read zeros for part of it.
uint64_t TruncationsAnsweredOnThisThread();
// The journal file of the last fault answered on the calling thread.
std::string LastTruncatedFileOnThisThread();

}  // namespace journal
