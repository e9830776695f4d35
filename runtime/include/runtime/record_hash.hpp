// Hashing of records: every field folded into one seed in order, optionals and lists by their
// presence and length too, so that records that compare equal hash equal.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace sarn::rt::hashing {

inline void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <class T>
void combineValue(std::size_t& seed, const T& v) {
  combine(seed, std::hash<T>{}(v));
}

template <class T>
void combineValue(std::size_t& seed, const std::optional<T>& v) {
  combine(seed, v.has_value());
  if (v) combineValue(seed, *v);
}

template <class T>
void combineValue(std::size_t& seed, const std::vector<T>& v) {
  combine(seed, v.size());
  for (const auto& item : v) combineValue(seed, item);
}

template <class K, class V>
void combineValue(std::size_t& seed, const std::map<K, V>& m) {
  combine(seed, m.size());
  for (const auto& [k, v] : m) {
    combineValue(seed, k);
    combineValue(seed, v);
  }
}

// The hash of a record of `fields`, folded in the order given.
template <class... Fields>
std::size_t hashFields(const Fields&... fields) {
  std::size_t seed = 0;
  (combineValue(seed, fields), ...);
  return seed;
}

}  // namespace sarn::rt::hashing
