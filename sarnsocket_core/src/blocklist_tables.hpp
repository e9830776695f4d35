// The hash tables inside a BlockList. Names sit in one open-addressing table whose texts live in a
// single arena, so a lookup touches one cell and one arena range and allocates nothing.
#pragma once

#include "sarnsocket/blocklist.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ss::blocklist {

// A keyed hash: the key is drawn at random once per process, so a list cannot be built to collide.
std::uint64_t hash_text(std::string_view s);
std::uint64_t hash_u64(std::uint64_t v);

class DomainTable {
 public:
  struct Cell {
    std::uint32_t tag = 0;     // low 32 bits of the hash
    std::uint32_t offset = 0;  // into the arena
    std::uint16_t len = 0;     // 0: empty cell
    std::uint16_t category = 0;
    bool exact = false;
  };

  std::size_t size() const { return size_; }

  const Cell* find(std::string_view name) const {
    if (size_ == 0) return nullptr;
    return find_hashed(name, hash_text(name));
  }

  // Starts loading the cell a hash probes first, so several probes can wait on memory together.
  void prefetch(std::uint64_t h) const {
    __builtin_prefetch(&cells_[static_cast<std::size_t>(h >> 32) & mask_]);
  }

  const Cell* find_hashed(std::string_view name, std::uint64_t h) const {
    auto tag = static_cast<std::uint32_t>(h);
    std::size_t i = static_cast<std::size_t>(h >> 32) & mask_;
    for (;;) {
      const Cell& c = cells_[i];
      if (c.len == 0) return nullptr;
      if (c.tag == tag && c.len == name.size() && std::memcmp(arena_.data() + c.offset, name.data(), c.len) == 0)
        return &c;
      i = (i + 1) & mask_;
    }
  }

  // Inserts, or replaces the entry of an equal name. True when the name is new.
  bool put(std::string_view name, DomainEntry e);
  void reserve(std::size_t n);

 private:
  void grow(std::size_t cells);

  std::vector<Cell> cells_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::string arena_;
};

struct U64Hash {
  std::size_t operator()(std::uint64_t v) const noexcept { return hash_u64(v); }
};
struct U128Hash {
  std::size_t operator()(const U128& v) const noexcept { return hash_u64(v.hi ^ hash_u64(v.lo)); }
};

class V4Table : public std::unordered_map<std::uint64_t, std::uint16_t, U64Hash> {};
class V6Table : public std::unordered_map<U128, std::uint16_t, U128Hash> {};

}  // namespace ss::blocklist
