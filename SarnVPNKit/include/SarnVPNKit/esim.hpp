// Two pure helpers of the eSIM shop: the VPN perk of destination and plan records, and the reload
// state of a phone-number line.
#pragma once

#include <platform/date.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

namespace sarn::kit {

using platform::Date;

struct ESimPerk {
  std::optional<std::int64_t> vpnDays;  // JSON "vpn_days"

  // Whether a service path is one that concerns the perk (the client adds its attribution there).
  static bool isPerkPath(std::string_view path);
  // The perk's days when a perk is given and promises more than 0 days.
  static std::optional<std::int64_t> promisedDays(const std::optional<ESimPerk>& perk);

  // None when the document is not a JSON object (a decoding error of the enclosing record); a
  // "vpn_days" that is missing, null or not an integer gives no days.
  static std::optional<ESimPerk> fromJSON(const nlohmann::json& j);
  nlohmann::json toJSON() const;
  friend bool operator==(const ESimPerk&, const ESimPerk&) = default;
};

class NumberReloadState {
 public:
  struct ExpiredInGrace {
    std::int64_t daysLeft = 1;  // at least 1
    friend bool operator==(const ExpiredInGrace&, const ExpiredInGrace&) = default;
  };
  struct NotReloadable {
    std::optional<Date> endsOn;
    friend bool operator==(const NotReloadable&, const NotReloadable&) = default;
  };
  struct Reloadable {
    friend bool operator==(const Reloadable&, const Reloadable&) = default;
  };
  struct Gone {
    friend bool operator==(const Gone&, const Gone&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Case = std::variant<ExpiredInGrace, NotReloadable, Reloadable, Gone, Unknown>;

  template <typename T>
    requires std::is_constructible_v<Case, T>
  NumberReloadState(T c) : value(std::move(c)) {}
  Case value;

  static NumberReloadState evaluate(std::string_view status, std::optional<Date> expiredAt,
                                    std::optional<std::int64_t> graceDays, std::optional<bool> topupsAvailable,
                                    std::optional<bool> recycled, std::optional<Date> graceUntil, Date now);

  friend bool operator==(const NumberReloadState&, const NumberReloadState&) = default;
};

}  // namespace sarn::kit

template <>
struct std::hash<sarn::kit::ESimPerk> {
  std::size_t operator()(const sarn::kit::ESimPerk& p) const noexcept {
    return p.vpnDays ? std::hash<std::int64_t>()(*p.vpnDays) ^ 0x9e3779b97f4a7c15ull : 0;
  }
};
