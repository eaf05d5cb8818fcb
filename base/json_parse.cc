#include "base/json_parse.h"

#include <exception>
#include <utility>
#include <vector>

namespace base {

using ojson = nlohmann::ordered_json;

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the text nests deeper than max_depth by the measure, read from its bytes in one pass
// (strings and their escapes skipped). Exact for valid JSON; for text that is not JSON the
// parse refuses it anyway.
bool nests_deeper(std::string_view text, int max_depth, JsonDepth measure) {
  int depth = 0;  // lists and objects open here
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (json_space(c) || c == ',' || c == ':') continue;
    if (c == ']' || c == '}') {
      --depth;
      continue;
    }
    // The start of an item (a value or a key) inside `depth` lists and objects.
    if (measure == JsonDepth::items && depth > max_depth) return true;
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (measure == JsonDepth::containers && depth >= max_depth) return true;
      ++depth;
    }
  }
  return false;
}

}  // namespace

std::optional<ojson> parse_json_limited(std::string_view text, int max_depth, JsonDepth measure) {
  // The depth is checked on the bytes first, so the parse builds nothing too deep and needs no
  // callback: nlohmann's callback parser looks through a list for dropped items every time an
  // item closes, which makes a long list quadratic to read.
  if (nests_deeper(text, max_depth, measure)) return std::nullopt;
  try {
    ojson v = ojson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool json_deeper_than(const ojson& root, int limit) {
  std::vector<std::pair<const ojson*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& item : *v) todo.emplace_back(&item, depth + 1);
  }
  return false;
}

}  // namespace base
