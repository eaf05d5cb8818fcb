#pragma once
// A car's race number as the pages, the site and the results know it: ACC's whole number, or
// LMU's text for a number that is not all ASCII digits ("12A", "A12"). A text number is never
// read as its digits: "12A", "12B" and 12 are three cars.

#include <cstdint>
#include <optional>

#include "overlay/game/records.h"

namespace overlay {

// The entry's number as written in rows, events and results: an integer, or the text.
inline Record car_number(const EntryListCar& e) {
  return e.number_text ? Record(*e.number_text) : Record(e.number);
}

// The entry's whole number; none for a text number (the race direction keys its lists by
// whole numbers only).
inline std::optional<int64_t> whole_car_number(const EntryListCar& e) {
  return e.number_text ? std::nullopt : std::optional<int64_t>(e.number);
}

}  // namespace overlay
