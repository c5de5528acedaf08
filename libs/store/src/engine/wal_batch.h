// Writes to the write-ahead log gathered into one system call per commit.
#pragma once

namespace orvel::store::detail {

// Once per process, before the first connection opens: a file layer over the engine's
// default one becomes the default. It forwards every call; only the writes to a "-wal"
// file are held back while they run on contiguously, and written as one before any other
// call on that file (its sync above all) and at the end of each commit's frames. The
// store's connections are opened after it.
void install_wal_batching();

}  // namespace orvel::store::detail
