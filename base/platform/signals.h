#pragma once
// The signals that ask the process to stop (an interrupt from the console, a termination
// request, the terminal going away) and broken pipes.
//
// block_stop_signals() is called first thing in main: every thread started afterwards
// inherits the mask, so a stop signal never lands in a worker thread and is taken only by
// wait_stop_signal() in the thread that waits for it.

namespace base::platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and in threads it starts later).
void block_stop_signals();

// Waits up to timeout_s for one of the blocked stop signals; true when one came.
bool wait_stop_signal(double timeout_s);

// Writes to a closed pipe or socket fail with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace base::platform
