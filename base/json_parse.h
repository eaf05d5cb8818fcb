#pragma once
// JSON from outside (request bodies, files other programs write) parsed with a nesting limit
// and without exceptions, and an iterative depth check of values already in memory. Pure
// functions; safe from any thread.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace base {

// The nesting limit for JSON files and bodies from outside: far above anything a real file or
// request holds, low enough that no value is too deep to handle.
inline constexpr int MAX_JSON_DEPTH = 64;

// How parse_json_limited measures nesting.
enum class JsonDepth {
  // Levels of lists and objects, as json_deeper_than counts them: a scalar is level 0, [] and
  // {} are level 1, [[]] and [{"a": 1}] level 2. Too deep: a list or object deeper than the
  // limit.
  containers,
  // The lists and objects around each item (value or key): a top-level value is at depth 0,
  // the items of a top-level list or object at depth 1. Too deep: an item inside more than
  // the limit of them, so [] passes with limit 0 and [1] or [[]] need limit 1.
  items,
};

// Parses text as JSON; nullopt when it is not JSON (invalid UTF-8 included) or nests deeper
// than max_depth by the given measure. The parser does not recurse, so any input is safe.
// Never throws.
std::optional<nlohmann::ordered_json> parse_json_limited(std::string_view text, int max_depth,
                                                         JsonDepth measure = JsonDepth::containers);

// Whether v holds lists and objects nested more than limit levels deep (a scalar is level 0,
// [] level 1). Iterative, so a value of any depth is safe to check.
bool json_deeper_than(const nlohmann::ordered_json& v, int limit);

}  // namespace base
