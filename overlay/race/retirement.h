#pragma once
// A car's retirement mark and its texts, as the standings rows, the results and the pages show
// them. Pure values; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace overlay {

enum class Retirement : uint8_t {
  running,     // no mark
  teleported,  // ACC: teleported to the pits during the race
  dnf,         // LMU's finish status "DNF"
  dq,          // disqualified: LMU's status "DQ", or a disqualifying penalty
};

// The texts of the marks, by the enum's value.
inline const std::array<std::string, 4>& retirement_texts() {
  static const std::array<std::string, 4> texts = {"", "в боксы", "DNF", "DQ"};
  return texts;
}

inline const std::string& to_text(Retirement r) {
  return retirement_texts()[static_cast<std::size_t>(r)];
}

// The mark of a text of the table above; none for any other text.
inline std::optional<Retirement> retirement_of(std::string_view text) {
  const auto& texts = retirement_texts();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<Retirement>(i);
  }
  return std::nullopt;
}

}  // namespace overlay
