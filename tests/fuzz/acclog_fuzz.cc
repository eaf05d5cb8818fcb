// The tail reader of AC2.log and the replay-outcome classifier over whatever bytes the file
// holds: the input is appended to the log in two pieces, read after each.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "overlay/game/acclog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kv-fuzz-acclog-" + std::to_string(::getpid()));
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const size_t half = bytes.size() / 2;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "old line\r\n";
  overlay::AccLog log(path);
  log.mark();
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes.substr(0, half);
  auto lines = log.new_lines();
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes.substr(half);
  auto more = log.new_lines();
  lines.insert(lines.end(), more.begin(), more.end());
  (void)overlay::AccLog::classify(lines);
  // A file that became shorter is read again from its start.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, half / 2);
  (void)overlay::AccLog::classify(log.new_lines());
  return 0;
}
