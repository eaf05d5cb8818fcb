#pragma once
// Small file helpers the livery tests share for building and reading temporary ACC trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file.h"

namespace kvtest {

// ASCII text as UTF-16LE bytes, the encoding of ACC's car files.
inline std::string le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Writes a file, creating its folders; a failed write fails the test.
inline void put(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(base::write_file_atomic(p, bytes));
}

inline std::string get(const std::filesystem::path& p) {
  return base::read_file(p).value_or("<unreadable>");
}

// The names in a folder, sorted and joined by spaces ("" when it is missing).
inline std::string listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

}  // namespace kvtest
