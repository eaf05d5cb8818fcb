/*
 * Serves random draws from one generator under its mutex, and builds a weighted choice on any
 * Random from a single uniform draw.
 */
#include "base/random.h"

namespace base {

SeededRandom::SeededRandom() : gen_(std::random_device{}()) {}

double SeededRandom::uniform() {
  MutexLock g(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
}

std::size_t SeededRandom::below(std::size_t n) {
  // Without this, n - 1 would wrap to the largest size_t.
  if (n == 0) return 0;
  MutexLock g(mu_);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_);
}

std::size_t weighted_index(Random& rng, const std::vector<double>& weights) {
  double total = 0.0;
  for (double w : weights) total += w;
  if (weights.empty() || total <= 0.0) return 0;
  double r = rng.uniform() * total;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    // Weights 1, 0, 3 and a draw of 0.5: r goes 2, 1, 1, giving index 2.
    if (r < weights[i]) return i;
    r -= weights[i];
  }
  // Rounding may leave r just above the last weight: take the last drawable index.
  for (std::size_t i = weights.size(); i-- > 0;) {
    if (weights[i] > 0.0) return i;
  }
  return 0;
}

}  // namespace base
