#pragma once
// Small thread helpers: naming the current thread (as the system names its threads,
// "acc-udp", "lmu-poll", ...).

#include <string>

namespace base {

// Names the calling thread; names longer than the OS allows are cut. Never fails.
void set_thread_name(const std::string& name);

// The calling thread's timed waits end as close to their deadlines as the system can, instead
// of being let run late to share a wake-up with other timers (for threads whose deadlines are
// rates that late wake-ups would pile up on). Never fails.
void set_precise_timers();

}  // namespace base
