#include "base/json_parse.h"

#include <exception>
#include <utility>
#include <vector>

namespace base {

using ojson = nlohmann::ordered_json;

std::optional<ojson> parse_json_limited(std::string_view text, int max_depth, JsonDepth measure) {
  // The callback's depth is the number of lists and objects open around the event: for the
  // start and end of a list or object, those around it; for a key or scalar, those around it
  // too. A list or object at level L starts at depth L - 1.
  bool too_deep = false;
  ojson::parser_callback_t cb = [&](int depth, ojson::parse_event_t event, ojson&) {
    const bool starts =
        event == ojson::parse_event_t::object_start || event == ojson::parse_event_t::array_start;
    if (measure == JsonDepth::containers ? (starts && depth >= max_depth) : depth > max_depth) {
      too_deep = true;
      return false;  // the deep part is dropped, not built
    }
    return true;
  };
  try {
    ojson v = ojson::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (too_deep || v.is_discarded()) return std::nullopt;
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
