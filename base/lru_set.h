#pragma once
// A set of at most `capacity` keys that forgets its least recently used key to make room for
// a new one: a cache of answers that are cheap to find again (a name that has no file, say),
// bounded however many different keys the callers ask for.
//
// Thread-safety: none of its own; the owner guards it with its lock.

#include <cstddef>
#include <functional>
#include <list>
#include <map>

namespace base {

template <class Key, class Less = std::less<Key>>
class LruSet {
 public:
  explicit LruSet(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // True when the key is held; it is then the most recently used.
  bool touch(const Key& key) {
    auto it = where_.find(key);
    if (it == where_.end()) return false;
    order_.splice(order_.begin(), order_, it->second);
    return true;
  }
  // Holds the key as the most recently used; when full, the least recently used goes first.
  void insert(const Key& key) {
    if (touch(key)) return;
    if (where_.size() >= capacity_) {
      where_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    where_.emplace(key, order_.begin());
  }
  void erase(const Key& key) {
    auto it = where_.find(key);
    if (it == where_.end()) return;
    order_.erase(it->second);
    where_.erase(it);
  }
  bool contains(const Key& key) const { return where_.count(key) > 0; }
  std::size_t size() const { return where_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::list<Key> order_;  // most recently used first
  std::map<Key, typename std::list<Key>::iterator, Less> where_;
};

}  // namespace base
