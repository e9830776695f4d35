// The system's own destinations as the filter reads them from "firewall-firstparty.json": exact
// hosts, domains with every name below them, and single addresses. They are never sent to the
// scoring service nor stored from its replies.
#pragma once

#include <FilterExtension/name_table.hpp>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::firewall {
class FirewallStore;
}

namespace sarn::filter {

class ProtectFirstParty {
 public:
  // Classifies each entry: lower-cased and trimmed, "=" then an exact host, an address literal,
  // else a domain (a range such as "10.0.0.0/8" is a domain text, not addresses). Blank entries
  // are ignored.
  static ProtectFirstParty fromEntries(const std::vector<std::string>& entries);
  // The file's entries; the empty set when the file is missing or does not load.
  static ProtectFirstParty load(const firewall::FirewallStore& store, std::string_view group);

  // `host` in lower case. An address literal is first-party only through the addresses; a name
  // when it is an exact host, a domain, or lies below a domain.
  bool contains(std::string_view host) const;
  bool empty() const { return names_.empty() && addresses_.empty(); }

  std::vector<std::string> exact() const;
  std::vector<std::string> suffixes() const;
  // 4 or 16 bytes each, in network order.
  std::vector<std::string> addresses() const;

  friend bool operator==(const ProtectFirstParty&, const ProtectFirstParty&) = default;

 private:
  static constexpr std::uint16_t kExact = 1;
  static constexpr std::uint16_t kDomain = 2;

  // Exact hosts and domains in one table (the value says which, or both), so a name costs one
  // lookup before the walk up its labels.
  NameTable names_;
  // Which label counts the domains have (the last bit: that many or more): the walk looks up only
  // the tails that could be one.
  std::bitset<64> suffixLabels_;
  std::bitset<64> nameLabels_;  // the same for every name, the whole host's lookup
  NameTable addresses_;  // the address bytes as text
};

}  // namespace sarn::filter
