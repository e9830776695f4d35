#include <FilterExtension/protect_first_party.hpp>

#include <FilterExtension/protect_lists.hpp>
#include <FirewallModel/first_party.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/names.hpp>

#include <algorithm>

namespace sarn::filter {
namespace {

std::size_t labelBit(std::size_t labels) { return std::min<std::size_t>(labels, 63); }

// An address literal holds a ":" (IPv6) or nothing but digits and dots (IPv4), besides "[", "]"
// and a "%zone"; any other name is no address, without the parse. Most names stop at their
// first letters.
bool mayBeAddress(std::string_view text) {
  bool hexLetter = false;
  for (const char c : text) {
    if ((c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']') continue;
    if (c == ':' || c == '%') return true;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
      hexLetter = true;
      continue;
    }
    return false;
  }
  return !hexLetter;
}

std::size_t labelsOf(std::string_view name) { return static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) + 1; }

std::string_view asText(const std::uint8_t* bytes, std::size_t size) { return {reinterpret_cast<const char*>(bytes), size}; }

std::vector<std::string> sorted(const NameTable& table, std::uint16_t bits) {
  std::vector<std::string> out;
  table.forEach([&](std::string_view name, std::uint16_t value) {
    if (!bits || (value & bits)) out.emplace_back(name);
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

ProtectFirstParty ProtectFirstParty::fromEntries(const std::vector<std::string>& entries) {
  ProtectFirstParty set;
  for (const auto& entry : firewall::parseFirstPartyEntries(entries)) {
    switch (entry.kind) {
      case firewall::FirstPartyEntry::Kind::exactHost:
        if (auto* kind = set.names_.insert(entry.value, kExact)) *kind |= kExact;
        break;
      case firewall::FirstPartyEntry::Kind::address:
        set.addresses_.insert(asText(entry.addressBytes.data(), entry.addressBytes.size()), 0);
        break;
      case firewall::FirstPartyEntry::Kind::domainSuffix:
        // The filter's one address parse also takes "[192.0.2.1]" and a zone after IPv4.
        if (const auto bytes = ProtectLists::addressBytes(entry.value)) {
          set.addresses_.insert(asText(bytes->data(), bytes->size()), 0);
          break;
        }
        if (auto* kind = set.names_.insert(entry.value, kDomain)) *kind |= kDomain;
        set.suffixLabels_.set(labelBit(labelsOf(entry.value)));
        break;
    }
  }
  return set;
}

ProtectFirstParty ProtectFirstParty::load(const firewall::FirewallStore& store, std::string_view group) {
  const auto loaded = store.load<firewall::FWFirstParty>(firewall::files::firstParty, group);
  if (!loaded.value) return {};
  return fromEntries(loaded.value->entries);
}

bool ProtectFirstParty::contains(std::string_view host) const {
  if (empty()) return false;
  if (mayBeAddress(host)) {
    std::uint8_t bytes[16];
    if (const auto size = ProtectLists::addressBytes(host, bytes)) return addresses_.find(asText(bytes, size)).has_value();
  }
  // The name itself, exact host or domain; then the tails below a dot, each only when a domain has
  // as many labels. No copy per label.
  std::size_t labels = labelsOf(host);
  std::string_view rest = host;
  for (bool whole = true;; whole = false, --labels) {
    if (whole || suffixLabels_.test(labelBit(labels)))
      if (const auto kind = names_.find(rest); kind && (whole || (*kind & kDomain))) return true;
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

std::vector<std::string> ProtectFirstParty::exact() const { return sorted(names_, kExact); }
std::vector<std::string> ProtectFirstParty::suffixes() const { return sorted(names_, kDomain); }
std::vector<std::string> ProtectFirstParty::addresses() const { return sorted(addresses_, 0); }

}  // namespace sarn::filter
