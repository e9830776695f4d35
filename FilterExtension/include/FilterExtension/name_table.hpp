// A set of names, each with a small value: one open-addressing table of slots (full hash, place of
// the name's bytes, value) over one buffer of every name's bytes. A probe reads one slot, and the
// name's bytes only when the whole hash agrees; no node or string allocation per name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::filter {

class NameTable {
 public:
  static std::uint64_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // Adds `name` with `value` unless it is there already; gives the slot's value (the first one
  // stays) for the caller to combine, or none for an empty or oversized name, which is not added.
  std::uint16_t* insert(std::string_view name, std::uint16_t value);
  // The value of `name` with its hash `hash` (from hashOf), or none.
  std::optional<std::uint16_t> find(std::string_view name, std::uint64_t hash) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (!slot.length) return std::nullopt;
      if (slot.hash == hash && slot.length == name.size() && std::string_view(bytes_).substr(slot.offset, slot.length) == name)
        return slot.value;
    }
  }
  std::optional<std::uint16_t> find(std::string_view name) const { return find(name, hashOf(name)); }
  // Room for `count` more names without growing.
  void reserve(std::size_t count);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls `f(name, value)` for every name, in no particular order.
  template <typename F>
  void forEach(F&& f) const {
    for (const Slot& slot : slots_)
      if (slot.length) f(std::string_view(bytes_).substr(slot.offset, slot.length), slot.value);
  }

  // The same names with the same values, whatever order they came in.
  friend bool operator==(const NameTable& a, const NameTable& b);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t offset = 0;  // into bytes_
    std::uint32_t length = 0;  // 0: empty (names are never empty)
    std::uint16_t value = 0;
  };
  void rehash(std::size_t slotCount);
  std::vector<Slot> slots_;  // a power of two long, at most 3/4 full
  std::string bytes_;
  std::size_t size_ = 0;
};

}  // namespace sarn::filter
