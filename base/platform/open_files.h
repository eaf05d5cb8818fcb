#pragma once
// The number of descriptors the process may hold open (files, sockets, pipes), and raising it
// at start as servers do: a low soft limit (`ulimit -Sn 64`) would else leave the HTTP servers
// out of descriptors long before their budgets are full.
//
// Thread-safety: safe from any thread; raise_open_files_limit() belongs at the start of main,
// before other threads open descriptors.

#include <cstddef>

namespace base::platform {

// Raises the soft limit of open descriptors to the hard one (when the system refuses, the
// soft limit stays as it was). Returns the limit that holds afterwards, as open_files_limit().
std::size_t raise_open_files_limit();

// The soft limit of open descriptors now: no descriptor numbered at or above it can be opened.
// SIZE_MAX when there is no limit (or it cannot be read).
std::size_t open_files_limit();

}  // namespace base::platform
