#include <FilterExtension/protect_first_party.hpp>

#include <FilterExtension/protect_lists.hpp>
#include <FirewallModel/first_party.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <FirewallModel/names.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace sarn::filter {
namespace {

std::size_t labelBit(std::size_t labels) { return std::min<std::size_t>(labels, 63); }

constexpr unsigned kDot = 1, kColonOrZone = 2, kLetter = 4;
constexpr auto kCharKinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (auto& kind : kinds) kind = kLetter;
  for (char c = '0'; c <= '9'; ++c) kinds[static_cast<unsigned char>(c)] = 0;
  kinds['['] = kinds[']'] = 0;
  kinds['.'] = kDot;
  kinds[':'] = kinds['%'] = kColonOrZone;
  return kinds;
}();

// The same kinds for eight bytes at once (little-endian), a mask of each byte's high bit.
struct Classes {
  std::uint64_t dot, colonOrZone, letter;
};
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull, kLow = 0x7f7f7f7f7f7f7f7full;
// The high bit of every byte of `word` equal to `c`, exactly (no carry from a neighbour).
constexpr std::uint64_t bytesEqual(std::uint64_t word, char c) {
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((x & kLow) + kLow) | x | kLow);
}
Classes classify(std::uint64_t word) {
  const std::uint64_t low = word & kLow;
  // ASCII bytes from "0" and from ":" on: adding 0x80 - c carries into the high bit.
  const std::uint64_t fromZero = (low + kOnes * (0x80 - '0')) & kHigh;
  const std::uint64_t pastNine = (low + kOnes * (0x80 - ':')) & kHigh;
  const std::uint64_t digit = fromZero & ~pastNine & ~(word & kHigh);
  const std::uint64_t dot = bytesEqual(word, '.');
  const std::uint64_t colonOrZone = bytesEqual(word, ':') | bytesEqual(word, '%');
  const std::uint64_t other = digit | dot | colonOrZone | bytesEqual(word, '[') | bytesEqual(word, ']');
  return {dot, colonOrZone, ~other & kHigh};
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
        set.nameLabels_.set(labelBit(labelsOf(entry.value)));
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
        set.nameLabels_.set(labelBit(labelsOf(entry.value)));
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
  // One pass: where the dots are, and whether the text can spell an address at all. A literal
  // holds a ":" (IPv6) or a "%zone", or nothing but digits, dots and brackets (IPv4). Eight bytes
  // at a time; the few dots found are then read off the mask.
  constexpr std::size_t kDots = 64;
  std::size_t dots[kDots];
  std::size_t count = 0;
  unsigned seen = 0;
  const auto noteDot = [&](std::size_t at) {
    if (count < kDots) dots[count] = at;
    ++count;
  };
  std::size_t i = 0;
  for (; i + 8 <= host.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, host.data() + i, 8);
    const Classes c = classify(word);
    seen |= (c.colonOrZone ? kColonOrZone : 0) | (c.letter ? kLetter : 0);
    for (std::uint64_t m = c.dot; m; m &= m - 1) noteDot(i + static_cast<std::size_t>(std::countr_zero(m)) / 8);
  }
  for (; i < host.size(); ++i) {
    const unsigned kind = kCharKinds[static_cast<unsigned char>(host[i])];
    seen |= kind;
    if (kind & kDot) noteDot(i);
  }
  if ((seen & kColonOrZone) || !(seen & kLetter)) {
    std::uint8_t bytes[16];
    if (const auto size = ProtectLists::addressBytes(host, bytes)) return addresses_.find(asText(bytes, size)).has_value();
  }
  // The name itself, exact host or domain; then the tails below each dot, left to right (after
  // dot k come count - k labels), each only when a domain has as many labels. No copy per label,
  // and the name's words are hashed once for all its tails.
  const bool wholeMayMatch = nameLabels_.test(labelBit(count + 1));
  if (!wholeMayMatch && !suffixLabels_.any()) return false;
  const NameTable::Tails tails(host);
  if (wholeMayMatch && names_.find(host, tails.hashOf(0))) return true;
  if (!suffixLabels_.any()) return false;
  const auto isDomain = [&](std::size_t start) {
    const auto kind = names_.find(host.substr(start), tails.hashOf(start));
    return kind && (*kind & kDomain);
  };
  if (count > kDots) {
    // A name of more than 64 labels: every tail is looked up.
    for (std::size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1))
      if (isDomain(dot + 1)) return true;
    return false;
  }
  for (std::size_t k = 0; k < count; ++k)
    if (suffixLabels_.test(labelBit(count - k)) && isDomain(dots[k] + 1)) return true;
  return false;
}

std::vector<std::string> ProtectFirstParty::exact() const { return sorted(names_, kExact); }
std::vector<std::string> ProtectFirstParty::suffixes() const { return sorted(names_, kDomain); }
std::vector<std::string> ProtectFirstParty::addresses() const { return sorted(addresses_, 0); }

}  // namespace sarn::filter
