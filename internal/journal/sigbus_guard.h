// Survives journal files that shrink under the reader.
//
// libsystemd reads journal files through shared memory maps. When a file is
// truncated while mapped, touching the lost region raises SIGBUS, which would
// kill the process. The guard answers SIGBUS by mapping zero-filled memory
// over the faulting page, so the read continues: libsystemd then takes the
// zeros for the end of the file (following goes on) or for a damaged object
// (an ordinary error such as "bad message" ends following the usual way).
// After too many such faults the process ends abnormally instead.
#pragma once

namespace journal {

// Installs the process-wide SIGBUS handler. Call once, before the journal is
// opened.
void InstallTruncationGuard();

}  // namespace journal
