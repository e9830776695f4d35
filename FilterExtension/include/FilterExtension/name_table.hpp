// A set of names, each with a small value: one open-addressing table of slots (full hash, place of
// the name's bytes, value) over one buffer of every name's bytes. A probe reads one slot, and the
// name's bytes only when the whole hash agrees; no node or string allocation per name.
//
// The hash reads a name in 8-byte words from its end, so every tail of a name (what a walk up the
// labels looks up) shares the words of the tails below it: `Tails` hashes them all in one pass.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::filter {

class NameTable {
 public:
  static std::uint64_t hashOf(std::string_view name) {
    std::uint64_t state = kSeed;
    const std::size_t words = name.size() / 8;
    for (std::size_t k = 0; k < words; ++k) state = mix(state ^ word(name.data() + name.size() - 8 * (k + 1)), kWordMul);
    return finish(state, name.data(), name.size());
  }

  // The hashes of `name.substr(start)` for any start, the words read once for all of them. Names
  // longer than the word states kept here fall back to hashing the tail.
  class Tails {
   public:
    explicit Tails(std::string_view name) : name_(name) {
      const std::size_t words = std::min(name.size() / 8, kMaxWords);
      states_[0] = kSeed;
      for (std::size_t k = 0; k < words; ++k) states_[k + 1] = mix(states_[k] ^ word(name.data() + name.size() - 8 * (k + 1)), kWordMul);
    }
    std::uint64_t hashOf(std::size_t start) const {
      const std::size_t length = name_.size() - start;
      if (length / 8 > kMaxWords) return NameTable::hashOf(name_.substr(start));
      return finish(states_[length / 8], name_.data() + start, length);
    }

   private:
    static constexpr std::size_t kMaxWords = 32;
    std::string_view name_;
    std::uint64_t states_[kMaxWords + 1];
  };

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
      if (slot.hash == hash && slot.length == name.size() && sameBytes(bytes_.data() + slot.offset, name.data(), name.size()))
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
  static constexpr std::uint64_t kSeed = 0x243f6a8885a308d3ull;
  static constexpr std::uint64_t kWordMul = 0x9e3779b97f4a7c15ull;
  static constexpr std::uint64_t kFinalMul = 0xd6e8feb86659fd93ull;

  static std::uint64_t word(const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  }
  // Names are short: whole words, the last one overlapping, instead of a call per probe.
  static bool sameBytes(const char* a, const char* b, std::size_t size) {
    if (size >= 8) {
      for (std::size_t at = 0; at + 8 < size; at += 8)
        if (word(a + at) != word(b + at)) return false;
      return word(a + size - 8) == word(b + size - 8);
    }
    if (size >= 4) {
      std::uint32_t a0, a1, b0, b1;
      std::memcpy(&a0, a, 4), std::memcpy(&a1, a + size - 4, 4), std::memcpy(&b0, b, 4), std::memcpy(&b1, b + size - 4, 4);
      return a0 == b0 && a1 == b1;
    }
    for (std::size_t at = 0; at < size; ++at)
      if (a[at] != b[at]) return false;
    return true;
  }
  // Both halves of the 128-bit product: every input bit reaches the low bits the table indexes by.
  static std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }
  // The head of `size % 8` bytes that no word covered, then the length.
  static std::uint64_t finish(std::uint64_t state, const char* name, std::size_t size) {
    const std::size_t rest = size % 8;
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    std::uint64_t head = 0;
    if (rest >= 4) {
      std::uint32_t first, last;
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + rest - 4, 4);
      head = (std::uint64_t{first} << 32) | last;
    } else if (rest) {
      head = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[rest / 2]} << 8) | p[rest - 1];
    }
    return mix(state ^ head ^ (std::uint64_t{size} << 48), kFinalMul) ^ size;
  }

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
