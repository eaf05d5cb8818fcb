#pragma once
// Small thread helpers: naming the current thread (as the system names its threads,
// "acc-udp", "lmu-poll", ...).

#include <string>

namespace base {

// Names the calling thread; names longer than the OS allows are cut. Never fails.
void set_thread_name(const std::string& name);

}  // namespace base
