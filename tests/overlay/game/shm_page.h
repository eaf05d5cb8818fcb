#pragma once
// The shared-memory page writer under a name prefix of its own for one test, so that tests
// and a running game (or another writer) never meet.

#include <unistd.h>

#include <atomic>
#include <string>

#include "tools/lib/shm_writer.h"

namespace kvtest {

inline std::string shm_test_prefix() {
  static std::atomic<int> n{0};
  return "kvtest-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-";
}

// A writer whose pages are created and removed with the object.
class ShmPages : public tools::ShmWriter {
 public:
  ShmPages() : tools::ShmWriter(shm_test_prefix()) {}
};

}  // namespace kvtest
