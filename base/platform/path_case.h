#pragma once
// Whether the file system compares file names ignoring case: NTFS on Windows does (so a path
// and its case-folded form name one file), the file systems of Linux do not. Code that keys
// tables by path asks this instead of assuming either.
//
// Thread-safety: keeps no state; safe from any thread.

namespace base::platform {

// True where two paths that differ only in letter case name the same file.
bool paths_ignore_case();

}  // namespace base::platform
