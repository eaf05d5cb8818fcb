#pragma once
// CrossingTimes: the monotonic time at which one car crossed the start of each absolute timing
// bucket (lap counter * BUCKETS + bucket) of a contiguous range, read like a map from bucket to
// time. The range lives in one ring of CAPACITY slots, allocated at the first crossing and kept
// from then on, so that recording a crossing or dropping old ones never allocates.
//
// Thread-safety: none; the race model guards it with its lock.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace overlay {

class CrossingTimes {
 public:
  // Buckets held at most: a longer range loses its oldest bucket.
  static constexpr std::size_t CAPACITY = 2048;
  static_assert((CAPACITY & (CAPACITY - 1)) == 0, "a power of two");

  using key_type = int64_t;
  using mapped_type = double;
  using value_type = std::pair<int64_t, double>;
  using size_type = std::size_t;

  class const_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = CrossingTimes::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    struct pointer {
      value_type v;
      const value_type* operator->() const { return &v; }
    };

    const_iterator() = default;
    value_type operator*() const { return {b_, owner_->ring_[slot(b_)]}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++b_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++b_;
      return was;
    }
    const_iterator& operator--() {
      --b_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --b_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return b_ == o.b_; }

   private:
    friend class CrossingTimes;
    const_iterator(const CrossingTimes* owner, int64_t b) : owner_(owner), b_(b) {}
    const CrossingTimes* owner_ = nullptr;
    int64_t b_ = 0;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;

  size_type size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const_iterator begin() const { return {this, first_}; }
  const_iterator end() const { return {this, first_ + static_cast<int64_t>(n_)}; }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
  const_iterator find(int64_t b) const { return holds(b) ? const_iterator(this, b) : end(); }
  // The time of bucket b; throws std::out_of_range when it is not held.
  double at(int64_t b) const {
    if (!holds(b)) throw std::out_of_range("CrossingTimes::at");
    return ring_[slot(b)];
  }

  void clear() { n_ = 0; }
  // Bucket b crossed at t: a held bucket takes the new time, the bucket after the last extends
  // the range, any other bucket starts the range again with b alone.
  void assign(int64_t b, double t) {
    if (ring_.empty()) ring_.resize(CAPACITY);
    if (holds(b)) {
      ring_[slot(b)] = t;
      return;
    }
    if (n_ == 0 || b != first_ + static_cast<int64_t>(n_)) {
      first_ = b;
      n_ = 0;
    } else if (n_ == CAPACITY) {
      ++first_;
      --n_;
    }
    ring_[slot(b)] = t;
    ++n_;
  }
  // Drops the buckets before b.
  void drop_before(int64_t b) {
    if (b <= first_) return;
    const int64_t end_b = first_ + static_cast<int64_t>(n_);
    if (b >= end_b) {
      n_ = 0;
      return;
    }
    n_ = static_cast<size_type>(end_b - b);
    first_ = b;
  }

  // The same buckets with the same times.
  bool operator==(const CrossingTimes& o) const {
    if (n_ != o.n_ || (n_ != 0 && first_ != o.first_)) return false;
    for (int64_t b = first_; b < first_ + static_cast<int64_t>(n_); ++b) {
      if (ring_[slot(b)] != o.ring_[slot(b)]) return false;
    }
    return true;
  }

 private:
  static std::size_t slot(int64_t b) { return static_cast<uint64_t>(b) & (CAPACITY - 1); }
  bool holds(int64_t b) const { return b >= first_ && b < first_ + static_cast<int64_t>(n_); }

  std::vector<double> ring_;  // CAPACITY slots once a bucket was crossed; bucket b at slot(b)
  int64_t first_ = 0;         // the first bucket held
  size_type n_ = 0;           // buckets held, from first_ on
};

}  // namespace overlay
