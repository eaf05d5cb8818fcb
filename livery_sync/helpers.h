#pragma once
// Small helpers that several files of the livery program share: ASCII tests and case for
// names and extensions, the folder test, and the plain replies of the page's calls. Pure
// functions, safe from any thread.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "base/ascii.h"

namespace livery {

// An ASCII letter or digit.
inline bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The text with its ASCII capitals in lower case; every other byte stays.
using base::ascii_lower;

// Whether p is a folder (false where it cannot be read).
inline bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// {"ok": true}
inline nlohmann::ordered_json ok_reply() { return nlohmann::ordered_json{{"ok", true}}; }

// {"ok": false, "code": code (when not empty), "error": error}
inline nlohmann::ordered_json refusal(std::string code, std::string error) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = false;
  if (!code.empty()) j["code"] = std::move(code);
  j["error"] = std::move(error);
  return j;
}

// Copies every key of from into j.
inline void merge_into(nlohmann::ordered_json& j, const nlohmann::ordered_json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) j[it.key()] = it.value();
}

}  // namespace livery
