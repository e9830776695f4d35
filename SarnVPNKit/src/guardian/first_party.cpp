/*
 * Collects the hosts and addresses that belong to the service itself and answers whether a given
 * host is one of them. build reads them from the configuration, the brand's hosts and the tunnel
 * profiles, and passes each through add, which normalizes and files it. Names and networks are
 * kept twice: in plain sets for listing and export, and in lookup structures for matches.
 * insertName and insertNet keep both in step. The finished set is then used to clear flags from
 * flows, drop events from snapshots and extend the core's configuration.
 */
#include <SarnVPNKit/guardian/first_party.hpp>

#include <SarnVPNKit/shared_defaults.hpp>

#include "guardian/host_text.hpp"
#include <SarnVPNKit/json_fields.hpp>
#include "sarnsocket/text.hpp"

#include <runtime/utf8.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

namespace sarn::kit {

using json_fields::json;
using json_fields::member;
namespace ht = hosttext;

namespace {

// Private, loopback, link-local, shared, benchmark-tunnel and multicast ranges are never own hosts.
bool isPublic(const ht::Address& a) {
  const auto& b = a.bytes;
  if (a.size == 4) {
    // The last test takes in multicast (224 to 239) and the reserved space above it.
    if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224) return false;
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 198 && (b[1] == 18 || b[1] == 19)) return false;
    return true;
  }
  // Covers the unspecified address "::" and loopback "::1", which differ in the last byte alone.
  const bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zeroHead && (b[15] == 0 || b[15] == 1)) return false;
  if (b[0] == 0xFC || b[0] == 0xFD || b[0] == 0xFF) return false;
  // Link-local fe80::/10 fixes the top two bits of the second byte, hence 0x80 to 0xBF.
  if (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF) return false;
  return true;
}

// Clears the bits past the prefix length. For a length of 20, the first two bytes keep 8 bits, the
// third keeps 4 (0xFF00 >> 4 ends in 0xF0) and the fourth keeps none.
void mask(std::vector<std::uint8_t>& bytes, std::int64_t len) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::int64_t keep = std::clamp<std::int64_t>(len - 8 * static_cast<std::int64_t>(i), 0, 8);
    bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> keep);
  }
}

bool fullLength(const FirstPartySet::Net& n) { return n.len == 8 * static_cast<std::int64_t>(n.bytes.size()); }

// A lower-case plain host (letters, digits, '-', dots inside) is already its own extracted and
// canonical form; flows mostly carry such hosts, so matching skips the general path for them.
constexpr std::array<std::uint8_t, 256> kPlainClass = [] {
  // Bit 1: allowed in a plain host; bit 2: not a digit or dot (so not an IPv4 literal).
  std::array<std::uint8_t, 256> t{};
  // Capitals are left at 0, so a host such as "Example.com" takes the general path, where it is
  // put into canonical form.
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 3;
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  t['-'] = 3;
  t['.'] = 1;
  return t;
}();

// One pass without branches per character: the AND of the classes shows whether every character is
// allowed, the OR whether some character rules out an IPv4 literal. The two outputs hold
// meaningful values only when the result is true.
bool plainHost(std::string_view s, bool& numeric, std::size_t& dots) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  std::uint8_t all = 1, any = 0;
  std::size_t n = 0;
  for (char c : s) {
    const std::uint8_t k = kPlainClass[static_cast<unsigned char>(c)];
    all &= k;
    any |= k;
    n += c == '.';
  }
  numeric = (any & 2) == 0;
  dots = n;
  return all & 1;
}

// The canonical name of `host` into a buffer this thread reuses: matching allocates nothing.
std::string& scratch() {
  // One buffer per thread lets several threads match against the same set at once. Its text lasts
  // until the next use on the same thread, so no view into it may be kept after matches returns.
  thread_local std::string buffer;
  return buffer;
}

// A null object gives null, so calls can be nested: a missing "transport" makes the inner
// "sarnsocket" lookup null too, without a test at each level.
const json* objectMember(const json* object, const char* key) {
  const json* v = object ? member(*object, key) : nullptr;
  return v && v->is_object() ? v : nullptr;
}

std::optional<std::string> textMember(const json* object, const char* key) {
  const json* v = object ? member(*object, key) : nullptr;
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// A list counts only when every element is a text.
std::vector<std::string> textListMember(const json* object, const char* key) {
  const json* v = object ? member(*object, key) : nullptr;
  if (!v) return {};
  return json_fields::textList(*v).value_or(std::vector<std::string>{});
}

}  // namespace

// Mixes eight bytes at a time, then the last zero to seven padded with zeros; an 11-byte name is
// one word and a tail of three. Starting from the length keeps names apart that differ just by
// trailing zero bytes. Words are read in the machine's byte order, so the value must not be stored
// or sent elsewhere.
std::uint64_t FirstPartySet::NameIndex::hash(std::string_view s) noexcept {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = s.size() * k;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = std::rotl((h ^ w) * k, 29);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  h = (h ^ tail) * k;
  // Folds the high bits down, since probe picks its first slot from the low bits alone.
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

// Returns the slot that holds the name, or the first free slot on its path. Masking in place of a
// remainder works only while the slot count is a power of two, which add ensures by starting at 16
// and doubling. The loop ends only because some slot is always free.
std::size_t FirstPartySet::NameIndex::probe(std::string_view name, std::uint64_t h) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.size == 0) return i;
    if (slot.hash == h && slot.size == name.size() && std::memcmp(text_.data() + slot.offset, name.data(), name.size()) == 0)
      return i;
  }
}

std::uint8_t FirstPartySet::NameIndex::find(std::string_view name) const noexcept {
  // Size 0 marks a free slot, so an empty name can neither be stored nor looked up. An unknown
  // name ends on a free slot, whose flags are 0.
  if (slots_.empty() || name.empty()) return 0;
  return slots_[probe(name, hash(name))].flags;
}

void FirstPartySet::NameIndex::add(std::string_view name, std::uint8_t flag) {
  if (name.empty()) return;
  // At most half full, so every probe meets an empty slot.
  if ((count_ + 1) * 2 > slots_.size()) {
    // Sixteen slots hold eight names; the ninth makes 18 > 16 and doubles the table. Positions
    // depend on the mask, so all slots are placed anew, using their stored hashes. No names are
    // compared, because those in the old table are already distinct.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.size == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].size != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }
  const std::uint64_t h = hash(name);
  Slot& slot = slots_[probe(name, h)];
  if (slot.size == 0) {
    // The slot records an offset rather than a pointer, because appending may move text_ to new
    // storage.
    slot = Slot{h, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(name.size()), 0};
    text_.append(name);
    ++count_;
  }
  // Flags add up, so one name can be both an exact host and a domain.
  slot.flags |= flag;
}

std::string_view FirstPartySet::rawValue(Source s) {
  switch (s) {
    case Source::brand: return "brand";
    case Source::api: return "api";
    case Source::entries: return "entries";
    case Source::regions: return "regions";
    case Source::health: return "health";
    case Source::wgtcp: return "wgtcp";
  }
  return "brand";
}

// The inverse of rawValue; spelling and case must match exactly.
std::optional<FirstPartySet::Source> FirstPartySet::source(std::string_view raw) {
  for (Source s : allSources)
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

const FirstPartySet& FirstPartySet::empty() {
  static const FirstPartySet value;
  return value;
}

std::vector<std::string> FirstPartySet::addresses() const {
  std::vector<std::string> out;
  // Blocks wider than one address are left out, as they have no single address to show.
  for (const auto& n : nets_)
    if (fullLength(n)) out.push_back(ht::addressText(n.bytes.data(), n.bytes.size()));
  return out;
}

std::string FirstPartySet::summary() const {
  std::string out = std::to_string(exactHosts_.size()) + " hosts, " + std::to_string(domains_.size()) + " domains, " +
                    std::to_string(nets_.size()) + " addresses";
  if (counts_.empty()) return out;
  std::string items;
  // Walks allSources rather than the map, so the order is that of the sources and not
  // alphabetical. Sources that added nothing are not listed.
  for (Source s : allSources) {
    const auto it = counts_.find(std::string(rawValue(s)));
    if (it == counts_.end()) continue;
    if (!items.empty()) items += ", ";
    items += it->first + " " + std::to_string(it->second);
  }
  return out + " (" + items + ")";
}

// A name already in the same set changes nothing and returns false, so add credits it to the first
// source alone. The dot limits tell matches which parent names are worth looking up.
bool FirstPartySet::insertName(std::string name, bool parent) {
  auto& names = parent ? domains_ : exactHosts_;
  if (!names.insert(name).second) return false;
  if (parent) {
    const auto dots = static_cast<std::size_t>(std::count(name.begin(), name.end(), '.'));
    minDomainDots_ = std::min(minDomainDots_, dots);
    maxDomainDots_ = std::max(maxDomainDots_, dots);
  }
  names_.add(name, parent ? kDomain : kExact);
  return true;
}

// Single addresses go into a set keyed by their raw bytes, where IPv4 and IPv6 cannot collide
// because their lengths differ. Wider blocks go into a list that matchesAddress scans.
bool FirstPartySet::insertNet(Net net) {
  if (!nets_.insert(net).second) return false;
  if (fullLength(net)) singleAddresses_.emplace(net.bytes.begin(), net.bytes.end());
  else blocks_.push_back(std::move(net));
  return true;
}

bool FirstPartySet::add(std::string_view raw, bool parent, Source source) {
  const std::string_view text = sarn::utf8::trim_space(raw);
  if (text.empty()) return false;
  bool stored = false;
  if (text.find("://") != std::string_view::npos || text.find('/') == std::string_view::npos) {
    const auto host = ht::extractHost(text);
    if (!host) return false;
    if (const auto address = ht::parseAddress(*host)) {
      if (!isPublic(*address)) return false;
      const std::vector<std::uint8_t> bytes(address->bytes.begin(), address->bytes.begin() + address->size);
      stored = insertNet(Net{bytes, 8 * static_cast<std::int64_t>(address->size)});
    } else {
      std::string name;
      // Names without a dot, such as "localhost", are refused.
      if (!ht::canonicalName(*host, name) || name.find('.') == std::string::npos) return false;
      for (const auto& e : excluded_) {
        // Neither an excluded name nor any of its parent domains.
        if (e == name || (e.size() > name.size() && e.ends_with(name) && e[e.size() - name.size() - 1] == '.'))
          return false;
      }
      stored = insertName(std::move(name), parent);
    }
  } else {
    const auto slash = text.find('/');
    const auto address = ht::parseAddress(text.substr(0, slash));
    const auto len = conversions::parseInteger(text.substr(slash + 1));
    if (!address || !len || *len < 0 || *len > 8 * static_cast<std::int64_t>(address->size)) return false;
    std::vector<std::uint8_t> bytes(address->bytes.begin(), address->bytes.begin() + address->size);
    mask(bytes, *len);
    stored = insertNet(Net{std::move(bytes), *len});
  }
  if (stored) ++counts_[std::string(rawValue(source))];
  return stored;
}

// Affects later calls to add alone; names already stored stay, so exclusions have to come first.
// Text that yields no usable name is ignored.
void FirstPartySet::exclude(std::string_view raw) {
  const auto host = ht::extractHost(raw);
  std::string name;
  if (host && ht::canonicalName(*host, name)) excluded_.insert(std::move(name));
}

bool FirstPartySet::matchesAddress(const std::uint8_t* bytes, std::size_t size) const {
  if (singleAddresses_.contains(std::string_view(reinterpret_cast<const char*>(bytes), size))) return true;
  for (const auto& block : blocks_) {
    if (block.bytes.size() != size) continue;
    bool equal = true;
    for (std::size_t i = 0; i < size && equal; ++i) {
      const std::int64_t keep = std::clamp<std::int64_t>(block.len - 8 * static_cast<std::int64_t>(i), 0, 8);
      equal = (bytes[i] & static_cast<std::uint8_t>(0xFF00u >> keep)) == block.bytes[i];
    }
    if (equal) return true;
  }
  return false;
}

// Tries the cheapest reading first: a plain host as given, then the host extracted from the text,
// then an address or a canonical name. Addresses are settled by matchesAddress; names are looked
// up whole and then parent by parent.
bool FirstPartySet::matches(std::string_view host) const noexcept {
  try {
    if (isEmpty()) return false;
    bool numeric = false;
    std::size_t dots = 0;
    std::string_view rest = host;
    if (!plainHost(rest, numeric, dots)) {
      const auto extracted = ht::extractHost(host);
      if (!extracted) return false;
      rest = *extracted;
      if (!plainHost(rest, numeric, dots)) {
        if (const auto address = ht::parseAddress(rest)) return matchesAddress(address->bytes.data(), address->size);
        std::string& name = scratch();
        if (!ht::canonicalName(rest, name)) return false;
        rest = name;
        // The failed plainHost call may have left values for the earlier spelling, so both are set
        // again for the canonical name.
        dots = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '.'));
        numeric = false;
      }
    }
    // Digits and dots that do not parse as an address, such as "1.2.3.4.5", go on to be looked up
    // as a name.
    if (numeric) {
      const auto address = ht::parseAddress(rest);
      if (address) return matchesAddress(address->bytes.data(), address->size);
    }
    // Either flag will do here, because a domain also covers its own name.
    if (names_.find(rest) != 0) return true;
    // Parent domains only: exact hosts stand for themselves alone. Only parents with as many dots
    // as some domain can be one.
    while (dots > 0 && dots - 1 >= minDomainDots_) {
      // With "example.com" as the only domain, both limits are 1. "a.b.example.com" is first cut
      // to "b.example.com", skipped for its two dots, then to "example.com", which is found.
      rest.remove_prefix(rest.find('.') + 1);
      --dots;
      if (dots > maxDomainDots_) continue;
      if (names_.find(rest) & kDomain) return true;
    }
    return false;
  } catch (...) {
    return false;  // only an allocation failure can land here
  }
}

// A bare name stands for a domain, a leading "=" for an exact host, and IPv6 addresses get
// brackets. Wider blocks are left out.
std::vector<std::string> FirstPartySet::coreExemptEntries() const {
  std::vector<std::string> out(domains_.begin(), domains_.end());
  for (const auto& host : exactHosts_) out.push_back("=" + host);
  for (const auto& n : nets_) {
    if (!fullLength(n)) continue;
    const std::string text = ht::addressText(n.bytes.data(), n.bytes.size());
    out.push_back(n.bytes.size() == 16 ? "[" + text + "]" : text);
  }
  return out;
}

std::string FirstPartySet::withCoreExemptions(std::string_view configJSON) const {
  const auto entries = coreExemptEntries();
  if (entries.empty()) return std::string(configJSON);
  // Parsing without exceptions yields a discarded value for bad JSON. That is not an object, so
  // the text comes back unchanged.
  json doc = json::parse(configJSON, nullptr, false);
  if (!doc.is_object()) return std::string(configJSON);
  try {
    json api = doc.contains("api") && doc["api"].is_object() ? doc["api"] : json::object();
    // Existing entries are carried over, in their order, only if the list is all text; otherwise a
    // new list is started. This keeps the string reads below from throwing.
    json list = json::array();
    if (const json* old = member(api, "fallback_bases"); old && old->is_array() &&
                                                          std::all_of(old->begin(), old->end(), [](const json& e) { return e.is_string(); }))
      list = *old;
    std::set<std::string> present;
    for (const auto& e : list) present.insert(e.get<std::string>());
    for (const auto& e : entries)
      if (present.insert(e).second) list.push_back(e);
    api["fallback_bases"] = std::move(list);
    doc["api"] = std::move(api);
    return doc.dump();
  } catch (const json::exception&) {
    return std::string(configJSON);
  }
}

std::pair<GuardianFlows, std::int64_t> FirstPartySet::sanitize(GuardianFlows flows) const {
  std::int64_t cleared = 0;
  if (isEmpty()) return {std::move(flows), cleared};
  for (auto& row : flows.flows) {
    // Rows with nothing to clear skip the lookup, and the count covers changed rows only.
    if ((row.blocked > 0 || row.unusual) && matches(row.host)) {
      row.blocked = 0;
      row.unusual = false;
      ++cleared;
    }
  }
  return {std::move(flows), cleared};
}

// Removes matching events from the recent list and also returns their hosts in lower case, each
// one once however many events it had.
std::pair<GuardianSnapshot, std::set<std::string>> FirstPartySet::sanitize(GuardianSnapshot snapshot) const {
  std::set<std::string> hidden;
  if (isEmpty()) return {std::move(snapshot), hidden};
  std::erase_if(snapshot.recent, [&](const GuardianEvent& e) {
    if (!matches(e.host)) return false;
    hidden.insert(ht::lower(e.host));
    return true;
  });
  return {std::move(snapshot), std::move(hidden)};
}

FirstPartySet FirstPartySet::build(const std::optional<std::string>& configJSON, const std::vector<std::string>& brandHosts,
                                   const std::vector<std::optional<std::string>>& wgtcpJSON) {
  // A missing or unreadable configuration becomes an empty object, so the brand hosts and profiles
  // are still added.
  json doc = configJSON ? json::parse(*configJSON, nullptr, false) : json::object();
  if (!doc.is_object()) doc = json::object();
  FirstPartySet set;
  const json* sarnsocket = objectMember(objectMember(&doc, "transport"), "sarnsocket");
  // Upgrade hosts first, so that neither they nor their parents enter as names below.
  for (const auto& host : textListMember(sarnsocket, "upgrade_hosts")) set.exclude(host);
  // Brand hosts come before the other sources, so a domain that the API base repeats is counted
  // under brand. These two are added with their subdomains; the sources after them stand for the
  // exact host alone.
  for (const auto& host : brandHosts) set.add(host, true, Source::brand);
  const json* api = objectMember(&doc, "api");
  if (auto base = textMember(api, "base")) set.add(*base, true, Source::api);
  for (const auto& base : textListMember(api, "fallback_bases")) set.add(base, false, Source::api);
  if (auto url = textMember(objectMember(&doc, "blocklist"), "url")) set.add(*url, false, Source::api);
  // One element that is not an object discards the whole list of entries, whereas in the regions
  // below just the bad region is skipped.
  if (const json* entries = sarnsocket ? member(*sarnsocket, "entries") : nullptr;
      entries && entries->is_array() && std::all_of(entries->begin(), entries->end(), [](const json& e) { return e.is_object(); }))
    for (const auto& entry : *entries)
      if (auto host = textMember(&entry, "host")) set.add(*host, false, Source::entries);
  if (const json* regions = objectMember(&doc, "regions"))
    for (const auto& [name, region] : regions->items())
      if (region.is_object())
        for (const auto& ip : textListMember(&region, "ips")) set.add(ip, false, Source::regions);
  if (auto probe = textMember(objectMember(&doc, "health"), "probe_url")) set.add(*probe, false, Source::health);
  for (const auto& text : wgtcpJSON) {
    if (!text) continue;
    const json profile = json::parse(*text, nullptr, false);
    if (!profile.is_object()) continue;
    if (auto endpoint = textMember(&profile, "endpoint")) set.add(*endpoint, false, Source::wgtcp);
    for (const auto& endpoint : textListMember(&profile, "endpoints")) set.add(endpoint, false, Source::wgtcp);
  }
  return set;
}

}  // namespace sarn::kit
