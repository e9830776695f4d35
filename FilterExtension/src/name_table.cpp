/*
 * Maps names to 16-bit values in an open-addressed hash table with linear probing. The text of all
 * names lies in one string, and slots refer to it by offset and length, with length 0 marking a
 * free slot.
 */
#include <FilterExtension/name_table.hpp>

#include <limits>

namespace sarn::filter {

// Keeps the table at most three quarters full, so probing always reaches a free slot: 16 slots
// hold 12 names, and the 13th doubles them.
void NameTable::reserve(std::size_t count) {
  const std::size_t wanted = size_ + count;
  std::size_t slotCount = slots_.empty() ? 16 : slots_.size();
  while (wanted > slotCount / 4 * 3) slotCount *= 2;
  if (slotCount != slots_.size()) rehash(slotCount);
}

void NameTable::rehash(std::size_t slotCount) {
  std::vector<Slot> old(slotCount);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.length) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].length) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

// A name already present keeps its value. The returned pointer holds only until a later insert or
// reserve rehashes.
std::uint16_t* NameTable::insert(std::string_view name, std::uint16_t value) {
  if (name.empty() || name.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  reserve(1);
  const std::uint64_t hash = hashOf(name);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  for (; slots_[at].length; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.hash == hash && slot.length == name.size() && std::string_view(bytes_).substr(slot.offset, slot.length) == name)
      return &slot.value;
  }
  slots_[at] = Slot{hash, bytes_.size(), static_cast<std::uint32_t>(name.size()), value};
  bytes_.append(name);
  ++size_;
  return &slots_[at].value;
}

bool operator==(const NameTable& a, const NameTable& b) {
  if (a.size_ != b.size_) return false;
  bool same = true;
  a.forEach([&](std::string_view name, std::uint16_t value) {
    if (same && b.find(name) != value) same = false;
  });
  return same;
}

}  // namespace sarn::filter
