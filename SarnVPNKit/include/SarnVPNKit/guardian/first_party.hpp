// The first-party set: the system's own hosts and addresses (the brand's service hosts, those of the
// remote configuration, the WireGuard-over-TCP servers). Every Guardian component asks it before it
// scores, alerts on, blocks or reports a destination, and the core gets it as never-block entries.
#pragma once

#include <SarnVPNKit/guardian/records.hpp>
#include <platform/bundle_info.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sarn::kit {

class FirstPartySet {
 public:
  // An address block; a single address has the full length (32 or 128).
  struct Net {
    std::vector<std::uint8_t> bytes;  // network byte order: 4 bytes for IPv4, 16 for IPv6
    std::int64_t len = 0;
    friend bool operator==(const Net&, const Net&) = default;
    // Net order: bytes compared as unsigned (a prefix first), then the length.
    friend auto operator<=>(const Net& a, const Net& b) {
      if (auto c = a.bytes <=> b.bytes; c != 0) return c;
      return a.len <=> b.len;
    }
  };

  enum class Source { brand, api, entries, regions, health, wgtcp };
  static constexpr std::array<Source, 6> allSources{Source::brand,   Source::api,    Source::entries,
                                                    Source::regions, Source::health, Source::wgtcp};
  static std::string_view rawValue(Source s);
  static std::optional<Source> source(std::string_view raw);

  FirstPartySet() = default;
  static const FirstPartySet& empty();

  const std::set<std::string>& exactHosts() const { return exactHosts_; }
  const std::set<std::string>& domains() const { return domains_; }
  const std::set<Net>& nets() const { return nets_; }
  const std::map<std::string, std::int64_t>& counts() const { return counts_; }

  // No names and no nets (counts and exclusions do not count).
  bool isEmpty() const { return exactHosts_.empty() && domains_.empty() && nets_.empty(); }
  std::int64_t hostCount() const { return static_cast<std::int64_t>(exactHosts_.size() + domains_.size()); }
  std::int64_t addressCount() const { return static_cast<std::int64_t>(nets_.size()); }
  // The text of every single-address net, in net order, IPv6 without brackets.
  std::vector<std::string> addresses() const;
  // "12 hosts, 3 domains, 4 addresses (brand 6, api 4, entries 7, wgtcp 2)".
  std::string summary() const;

  // Offers one entry: a host, URL or address (as a domain when `parent`, else as an exact host), or
  // an "address/prefix" block. True when a new entry was stored.
  bool add(std::string_view raw, bool parent, Source source);
  // Keeps a name and its parent domains from ever being added as names.
  void exclude(std::string_view raw);
  // Whether a host name, URL or address text belongs to the set; answers any text, never throws.
  bool matches(std::string_view host) const noexcept;

  // The never-block entry form: domains, then "=" and each exact host (each sorted), then single
  // addresses in net order (IPv6 in brackets); blocks are left out.
  std::vector<std::string> coreExemptEntries() const;
  // The configuration with the entries appended to "api" "fallback_bases", as compact JSON; the
  // input unchanged when there is nothing to add or it cannot be read or written.
  std::string withCoreExemptions(std::string_view configJSON) const;

  // First-party rows lose their block count and unusual mark; how many did.
  std::pair<GuardianFlows, std::int64_t> sanitize(GuardianFlows flows) const;
  // First-party block events removed; their hosts, lower-cased.
  std::pair<GuardianSnapshot, std::set<std::string>> sanitize(GuardianSnapshot snapshot) const;

  // The set of a configuration text, the brand's hosts and the WireGuard-over-TCP profile texts.
  static FirstPartySet build(const std::optional<std::string>& configJSON, const std::vector<std::string>& brandHosts,
                             const std::vector<std::optional<std::string>>& wgtcpJSON);

  friend bool operator==(const FirstPartySet& a, const FirstPartySet& b) {
    return a.exactHosts_ == b.exactHosts_ && a.domains_ == b.domains_ && a.nets_ == b.nets_ &&
           a.counts_ == b.counts_ && a.excluded_ == b.excluded_;
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::uint8_t kExact = 1, kDomain = 2;

  // Name to kExact/kDomain flags: open addressing over a power-of-two table with a word-wise hash,
  // since matching looks a name and its parents up for every flow.
  class NameIndex {
   public:
    std::uint8_t find(std::string_view name) const noexcept;
    void add(std::string_view name, std::uint8_t flag);

   private:
    struct Slot {
      std::uint64_t hash = 0;
      std::uint32_t offset = 0;  // the name's place in text_
      std::uint32_t size = 0;    // 0 for an empty slot (names are never empty)
      std::uint8_t flags = 0;
    };
    static std::uint64_t hash(std::string_view s) noexcept;
    std::size_t probe(std::string_view name, std::uint64_t h) const noexcept;
    std::vector<Slot> slots_;
    std::string text_;  // every name, one after another
    std::size_t count_ = 0;
  };

  bool insertName(std::string name, bool parent);
  bool insertNet(Net net);
  bool matchesAddress(const std::uint8_t* bytes, std::size_t size) const;

  std::set<std::string> exactHosts_;
  std::set<std::string> domains_;
  std::set<Net> nets_;
  std::map<std::string, std::int64_t> counts_;
  std::set<std::string> excluded_;

  // Lookup indexes over the fields above, kept with them.
  NameIndex names_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> singleAddresses_;  // the raw bytes
  std::vector<Net> blocks_;
  // Dots in the shortest and longest domain: parent names outside that range need no lookup.
  std::size_t minDomainDots_ = SIZE_MAX;
  std::size_t maxDomainDots_ = 0;
};

// The process's own hosts: the brand's and the current set.
struct FirstParty {
  static constexpr std::string_view statsKey = "firstPartyStats";
  static constexpr std::string_view storeHostKey = "SarnESIMStoreHost";
  // The eSIM plan service's host: the bundle key, else the build setting; empty when neither.
  static std::string storeHost();
  // The scoring, scan and catalogue hosts, "BrandWebLinkHosts", "BrandCashierBase", "BrandSiteURL"
  // and the store host; each key read from `bundle`, else from the main bundle.
  static std::vector<std::string> brandHosts(const platform::BundleInfo& bundle);
  static std::vector<std::string> brandHosts();
  // The set for the configuration and WireGuard-over-TCP profiles stored now; rebuilt only when
  // they change.
  static std::shared_ptr<const FirstPartySet> current();
};

class FirstPartyCache {
 public:
  FirstPartyCache() = default;
  static FirstPartyCache& shared();

  // The set for these inputs, built (calling brandHosts) only when they differ from the last ones.
  std::shared_ptr<const FirstPartySet> set(const std::optional<std::string>& config,
                                           const std::vector<std::optional<std::string>>& wgtcp,
                                           const std::function<std::vector<std::string>()>& brandHosts);
  std::int64_t builds() const;

 private:
  using Key = std::vector<std::optional<std::string>>;  // the inputs themselves: no collisions
  mutable std::mutex lock_;
  std::optional<Key> key_;
  std::shared_ptr<const FirstPartySet> value_ = std::make_shared<const FirstPartySet>();
  std::int64_t builds_ = 0;
};

}  // namespace sarn::kit
