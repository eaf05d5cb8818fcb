#pragma once
// An injectable source of pseudo-random numbers, so that choices made at random (the automatic
// director's pick of a car and a camera) can be replayed in tests with a fixed seed or a
// scripted source. SeededRandom is safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "base/mutex.h"

namespace base {

class Random {
 public:
  virtual ~Random() = default;
  // A uniform fraction in [0, 1).
  virtual double uniform() = 0;
  // A uniform whole number in [0, n); 0 when n is 0.
  virtual std::size_t below(std::size_t n) = 0;
};

// A Mersenne twister; the default seed comes from the system's entropy source.
class SeededRandom final : public Random {
 public:
  SeededRandom();
  explicit SeededRandom(uint64_t seed) : gen_(seed) {}
  double uniform() override EXCLUDES(mu_);
  std::size_t below(std::size_t n) override EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::mt19937_64 gen_ GUARDED_BY(mu_);
};

// Draws an index with probability proportional to its weight (weights must not be negative).
// Returns 0 for an empty list or when every weight is 0.
std::size_t weighted_index(Random& rng, const std::vector<double>& weights);

}  // namespace base
