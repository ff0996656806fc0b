// Survives journal files that shrink under the reader.
//
// libsystemd reads journal files through shared memory maps. When a file is
// truncated while mapped, touching the lost part raises SIGBUS, which would
// kill the process. The guard answers SIGBUS by mapping zero-filled memory
// over the faulting page, so the read continues, finds a damaged object and
// fails with an ordinary error ("bad message") that ends following the usual
// way. After too many such faults the process ends abnormally instead.
#pragma once

namespace journal {

// Installs the process-wide SIGBUS handler. Call once, before the journal is
// opened.
void InstallTruncationGuard();

}  // namespace journal
