#pragma once
// LMU: Le Mans Ultimate through the game's local REST "WebUI" (127.0.0.1:6397 by default).
//
// Namespace overlay::lmu holds the module's tables and pure converters of WebUI values: the
// wire side only. The client that polls the WebUI is LmuClient (lmu_client.h). Pure and safe
// from any thread.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "overlay/game/game.h"
#include "overlay/game/lmu_webui.h"
#include "overlay/game/records.h"

namespace overlay {
namespace lmu {

inline constexpr const char* UA = "KORVELTA-Overlay/1.0";
inline constexpr double LOST_S = 5.0;          // an answering WebUI may fail this long
inline constexpr double REPLAY_LAG_S = 4.0;    // lag behind the live reference = replay
inline constexpr double REPLAY_DRIFT_S = 1.0;  // a lag within this counts as steady
inline constexpr double REPLAY_LIVE_S = 60.0;  // a steady lag this long is the new live time
inline constexpr double REPLAY_DECAY = 0.01;   // s per s the live reference slides back
inline constexpr const char* TRACKSIDE_GROUP = "GROUP1";
inline constexpr int NO_LAPS = 1500;   // maximumLaps from here on: a timed race
inline constexpr double GONE_S = 3.0;  // a car missing from the standings stays listed this long
inline constexpr int DEFAULT_PORT = 6397;

struct Camera {
  const char* label;  // as the control page shows it
  const char* kind;   // the WebUI's camera kind
  bool advance;
};
// In CAM_ORDER: the game's active-camera index is an index into this table.
inline constexpr std::array<Camera, 6> CAMERAS = {{
    {"Бортовая", "SCV_COCKPIT", true},
    {"Кокпит", "SCV_COCKPIT", false},
    {"Капот", "SCV_NOSECAM", false},
    {"Свингман", "SCV_SWINGMAN", true},
    {"Трасса (ТВ)", "SCV_TRACKSIDE", true},
    {"Зрители", "SCV_SPECTATOR", true},
}};
// The row of a camera label, nullptr for another text.
const Camera* camera(std::string_view label);

// Converters of WebUI values, each for a value as the answer records hold it (lmu_webui.h) and
// as parsed JSON; a value of the wrong kind never fails, it reads as "none".
// A number (not a boolean) that is finite, else def.
double num(const Record& v, double def = 0.0);
inline double num(const Value& v, double def = 0.0) {
  const bool n = v.kind == Value::Kind::integer || v.kind == Value::Kind::number;
  if (!n) return def;
  const double d = v.d();
  return std::isfinite(d) ? d : def;
}
// The number read by num() with its default, truncated towards 0 (held within int).
int whole(const Record& v, double def = 0.0);
int whole(const Value& v, double def = 0.0);
// To the nearest whole number, ties to even (held within int32).
int32_t rounded(double v);
// Upper case by Unicode's rules.
std::string upper(const std::string& s);
// Seconds above 0 as whole milliseconds (ties to even), else none.
std::optional<int32_t> ms(const Record& seconds);
inline std::optional<int32_t> ms(const Value& seconds) {
  const double s = num(seconds);
  if (!(s > 0)) return std::nullopt;
  return rounded(s * 1000.0);
}
// One time per sector from LMU's cumulative sector times.
LapSplits splits(const Record& s1, const Record& s2, const Record& lap);
// The same from the cumulative times already read by ms(): a, b - a and t - b, each only when
// both ends are set and the later one is greater.
inline LapSplits splits_ms(std::optional<int32_t> a, std::optional<int32_t> b,
                           std::optional<int32_t> t) {
  std::optional<int32_t> second, third;
  if (a && b && *b > *a) second = *b - *a;
  if (t && b && *t > *b) third = *t - *b;
  return {a, second, third};
}
inline LapSplits splits(const Value& s1, const Value& s2, const Value& lap) {
  return splits_ms(ms(s1), ms(s2), ms(lap));
}
// "Hypercar", "LMP2", "LMP3", "LMGT3", "GTE"; else the raw text, "?" when empty.
std::string car_class(const Record& raw);
std::string car_class(const Value& raw);
// The brand found in the maker text, else in `text`; else the maker text itself.
std::string car_brand(std::string_view text, std::string_view maker = "");
std::string car_model(const std::string& brand, const std::string& cls,
                      const std::string& vehicle = "");
// (first, last): one word is a last name.
std::pair<std::string, std::string> split_name(const Record& full);
std::pair<std::string, std::string> split_name(const Value& full);
// "track", "pitentry", "pit" or "pitexit".
std::string location(const Record& row);
const char* location(const Row& row);
// "FINISHED", "DNF", "DQ" or "".
const char* finish_status(const Value& v);
// The outline points of a trackmap reply as (LMU z, LMU x).
Outline track_points(const Record& reply);
// A race number: a whole number for a text of digits (leading "#" dropped), another text as
// it is, the slot for none.
struct Number {
  std::optional<int> value;
  std::string text;  // when value is empty
};
Number number(const Record& raw, int slot);
Number number(const Value& raw, int slot);
// The value as Python's str() gives it for the texts of a row ("" for null).
std::string text_of(const Record& v);
std::string text_of(const Value& v);

}  // namespace lmu

}  // namespace overlay
