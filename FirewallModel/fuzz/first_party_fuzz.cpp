// Any text as a first-party entry: no crash, and what it reads as keeps the grammar's promises.
#include <FirewallModel/first_party.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::firewall::FirstPartyEntry;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entry = sarn::firewall::parseFirstPartyEntry(text);
  if (!entry) return 0;
  for (char c : entry->value)
    if (c >= 'A' && c <= 'Z') std::abort();  // always lower-cased
  const bool address = entry->kind == FirstPartyEntry::Kind::address;
  const std::size_t n = entry->addressBytes.size();
  if (address != (n == 4 || n == 16) || (!address && n != 0)) std::abort();
  // Reading what it read gives the same entry again (the "=" of an exact host aside).
  const std::string again = entry->kind == FirstPartyEntry::Kind::exactHost ? "=" + entry->value : entry->value;
  if (entry->value.empty() && entry->kind != FirstPartyEntry::Kind::exactHost) std::abort();
  if (!entry->value.empty() && entry->value.front() != ' ' && entry->value.back() != ' ') {
    const auto reread = sarn::firewall::parseFirstPartyEntry(again);
    if (!reread || !(*reread == *entry)) std::abort();
  }
  return 0;
}
