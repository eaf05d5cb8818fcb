#pragma once
// Steering lock by ACC car model: the wheel's angle lock to lock, in degrees. The HUD's wheel
// angle is steer * lock / 2. Pure functions; safe from any thread.

#include <string_view>

namespace overlay {

struct SteerLock {
  std::string_view model;
  int degrees;
};

// The 54 ACC model keys with their lock.
extern const SteerLock LOCKS[54];
// The lock of a model not listed (and of an empty key).
inline constexpr int STEER_LOCK_DEFAULT = 540;

// The lock of a car model key, blanks trimmed at both ends, matched exactly (case included).
int lock_of(std::string_view model);

}  // namespace overlay
