// The protect lists of protect-only mode: the domains, network ranges and countries of the
// Guardian profiles the user switched on, built from their downloaded bodies (plain or gzip), and
// the lookup of a flow's host and address in them.
#pragma once

#include <FilterExtension/name_table.hpp>
#include <FilterExtension/protect.hpp>
#include <FirewallModel/records.hpp>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sarn::kit {
class SharedDefaults;
}

namespace sarn::filter {

class ProtectLists final : public ProtectListMatcher {
 public:
  // An inflated body larger than this is skipped: a small gzip file must not take the memory.
  static constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

  // What the lists are built from: settings-store values and the shared directory.
  struct Source {
    std::vector<std::string> enabled;                  // "guardianProfilesOn"
    std::optional<std::vector<std::uint8_t>> catalogue;  // "guardianProfileCatalogue"
    std::optional<std::vector<std::uint8_t>> custom;     // "guardianProfilesCustom"
    std::optional<std::filesystem::path> shared;       // the shared directory
  };
  static Source sourceOf(kit::SharedDefaults* defaults, std::optional<std::filesystem::path> shared);

  // A network range: the address with every bit past the prefix cleared.
  struct Net {
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t size = 4;  // 4 or 16
    int len = 0;
    friend bool operator==(const Net&, const Net&) = default;
  };

  // Changes when the set of lists changes or a body is written again (nanosecond times: a rewrite
  // within the same second counts).
  static std::string stamp(const Source& source);
  static ProtectLists build(const Source& source);

  // 4 or 16 bytes for an address literal ("[...]" and a "%zone" allowed), else none.
  static std::optional<std::vector<std::uint8_t>> addressBytes(std::string_view text);
  // The same into `out`, without allocating: 4 or 16, or 0 for a text that is no address literal.
  static std::size_t addressBytes(std::string_view text, std::uint8_t (&out)[16]);
  static std::optional<Net> network(std::string_view token);
  static std::optional<std::filesystem::path> bodyURL(std::string_view id, const std::optional<std::filesystem::path>& shared);
  // One gzip member (RFC 1952) inflated, at most `limit` bytes; none when it cannot be
  // (`tooLarge` then says whether the limit was the reason).
  static std::optional<std::string> gunzip(std::span<const std::uint8_t> body, std::size_t limit = kMaxBodyBytes,
                                           bool* tooLarge = nullptr);
  // Adds the entries of one body's text; gives how many it took.
  std::size_t addEntries(std::string_view text, bool networks, const std::string& name);

  std::optional<std::string> match(std::string_view host, std::string_view address) const override;
  std::optional<std::string> countryList(std::string_view cc) const override;

  bool built() const { return built_; }
  // Any domain, range or country.
  bool holdsEntries() const { return !domains_.empty() || !nets_.empty() || !countries_.empty(); }
  const std::string& stampText() const { return stamp_; }
  const std::vector<firewall::FWProtectState::List>& lists() const { return lists_; }
  std::size_t domainCount() const { return domains_.size(); }
  std::size_t networkCount() const;

 private:
  struct NetHash {
    std::size_t operator()(const Net& n) const noexcept;
  };

  NameTable domains_;  // the domain names, each with its list's place in listNames_
  std::vector<std::string> listNames_;
  // Which label counts the domains have (the last bit: that many or more): a suffix of another
  // count is not looked up.
  std::bitset<64> labelCounts_;
  std::map<int, std::unordered_map<Net, std::string, NetHash>> nets_;  // by address bytes × 1000 + prefix
  std::map<std::string, std::string, std::less<>> countries_;
  std::vector<firewall::FWProtectState::List> lists_;
  std::string stamp_;
  bool built_ = false;
};

}  // namespace sarn::filter
