#include <FilterExtension/protect_first_party.hpp>

#include <FilterExtension/protect_lists.hpp>
#include <FirewallModel/first_party.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/names.hpp>

#include <algorithm>

namespace sarn::filter {
namespace {

std::size_t labelBit(std::size_t labels) { return std::min<std::size_t>(labels, 63); }

// Only hex digits, ".", ":", "[", "]" and "%" (then anything, a zone) can begin to spell an address;
// a name with another letter up front is no address, without the parse.
bool mayBeAddress(std::string_view text) {
  for (const char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' || c == '[' ||
        c == ']')
      continue;
    return c == '%';
  }
  return true;
}

std::size_t labelsOf(std::string_view name) { return static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) + 1; }

template <typename Set>
std::vector<std::string> sorted(const Set& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

ProtectFirstParty ProtectFirstParty::fromEntries(const std::vector<std::string>& entries) {
  ProtectFirstParty set;
  for (const auto& entry : firewall::parseFirstPartyEntries(entries)) {
    switch (entry.kind) {
      case firewall::FirstPartyEntry::Kind::exactHost:
        set.exact_.insert(entry.value);
        set.names_.insert(entry.value);
        break;
      case firewall::FirstPartyEntry::Kind::address:
        set.addresses_.emplace(entry.addressBytes.begin(), entry.addressBytes.end());
        break;
      case firewall::FirstPartyEntry::Kind::domainSuffix:
        // The filter's one address parse also takes "[192.0.2.1]" and a zone after IPv4.
        if (const auto bytes = ProtectLists::addressBytes(entry.value)) {
          set.addresses_.emplace(bytes->begin(), bytes->end());
          break;
        }
        set.suffixes_.insert(entry.value);
        set.names_.insert(entry.value);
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
  std::uint8_t bytes[16];
  if (mayBeAddress(host))
    if (const auto size = ProtectLists::addressBytes(host, bytes))
      return addresses_.contains(std::string_view(reinterpret_cast<const char*>(bytes), size));
  if (names_.contains(host)) return true;
  if (suffixes_.empty()) return false;
  // The dots, left to right; after dot k come (dots - k) labels.
  std::size_t dots[64];
  std::size_t count = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '.') continue;
    if (count == 64) {
      // A name of more than 64 labels: every tail is looked up.
      for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1))
        if (suffixes_.contains(host.substr(dot + 1))) return true;
      return false;
    }
    dots[count++] = i;
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (!suffixLabels_.test(labelBit(count - k))) continue;
    if (suffixes_.contains(host.substr(dots[k] + 1))) return true;
  }
  return false;
}

std::vector<std::string> ProtectFirstParty::exact() const { return sorted(exact_); }
std::vector<std::string> ProtectFirstParty::suffixes() const { return sorted(suffixes_); }
std::vector<std::string> ProtectFirstParty::addresses() const { return sorted(addresses_); }

}  // namespace sarn::filter
