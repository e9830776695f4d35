// Hashing of the eSIM records: every stored field in order; an optional as a marker of absence or a
// marker of presence and its value; a list as its count and each element. 0.0 and -0.0 hash alike.
#pragma once

#include <platform/date.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sarn::app::esim {

class RecordHasher {
 public:
  std::size_t value() const { return seed_; }

  RecordHasher& add(const std::string& s) { return mix(std::hash<std::string>()(s)); }
  RecordHasher& add(std::int64_t v) { return mix(std::hash<std::int64_t>()(v)); }
  RecordHasher& add(bool v) { return mix(v ? 0x51u : 0x17u); }
  RecordHasher& add(double v) { return mix(std::hash<double>()(v == 0 ? 0.0 : v)); }
  RecordHasher& add(platform::Date d) { return add(d.sinceReference); }
  template <typename T>
  RecordHasher& add(const std::optional<T>& v) {
    if (!v) return mix(0x0Bu);
    mix(0x1Fu);
    return add(*v);
  }
  template <typename T>
  RecordHasher& add(const std::vector<T>& list) {
    mix(list.size());
    for (const auto& item : list) add(item);
    return *this;
  }
  template <typename T>
    requires requires(const T& t) { std::hash<T>()(t); }
  RecordHasher& add(const T& record) {
    return mix(std::hash<T>()(record));
  }

 private:
  RecordHasher& mix(std::size_t h) {
    seed_ ^= h + 0x9e3779b97f4a7c15ull + (seed_ << 6) + (seed_ >> 2);
    return *this;
  }
  std::size_t seed_ = 0;
};

}  // namespace sarn::app::esim
