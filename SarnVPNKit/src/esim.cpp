/*
 * Handles the VPN-day perk carried in eSIM JSON and decides whether a number can still be
 * reloaded. The two parts share no state. Perk data runs from fromJSON to promisedDays, which
 * drops counts that are not positive; evaluate works from its arguments alone, with the time
 * passed in as now.
 */
#include <SarnVPNKit/esim.hpp>

#include <SarnVPNKit/json_fields.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace sarn::kit {

// Empty pieces are dropped, so leading, trailing and doubled slashes do not matter:
// "/v1/esims/42/topups" gives four pieces and passes, while "/v1/esims/42" gives three and fails.
bool ESimPerk::isPerkPath(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.size() < 2 || pieces[0] != "v1") return false;
  if (pieces[1] == "destinations") return pieces.size() == 2 || pieces.size() == 3;
  if (pieces[1] == "plans") return pieces.size() == 3;
  if (pieces[1] == "esims") return pieces.size() == 4 && pieces[3] == "topups";
  return false;
}

std::optional<std::int64_t> ESimPerk::promisedDays(const std::optional<ESimPerk>& perk) {
  if (perk && perk->vpnDays && *perk->vpnDays > 0) return perk->vpnDays;
  return std::nullopt;
}

std::optional<ESimPerk> ESimPerk::fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  ESimPerk perk;
  if (const auto it = j.find("vpn_days"); it != j.end()) perk.vpnDays = json_fields::Reader::asInteger(&*it);
  return perk;
}

nlohmann::json ESimPerk::toJSON() const {
  nlohmann::json j = nlohmann::json::object();
  if (vpnDays) j["vpn_days"] = *vpnDays;
  return j;
}

NumberReloadState NumberReloadState::evaluate(std::string_view status, std::optional<Date> expiredAt,
                                              std::optional<std::int64_t> graceDays,
                                              std::optional<bool> topupsAvailable, std::optional<bool> recycled,
                                              std::optional<Date> graceUntil, Date now) {
  std::string upper(status);
  for (auto& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  if (upper == "RECYCLED" || recycled.value_or(false)) return Gone{};

  // An explicit end of grace wins over one derived from the expiry date plus graceDays.
  std::optional<Date> graceEnd = graceUntil;
  if (!graceEnd && expiredAt && graceDays) graceEnd = expiredAt->adding(static_cast<double>(*graceDays) * 86400.0);

  if (graceEnd && now >= *graceEnd) return Gone{};

  const bool expired = upper == "EXPIRED" || (expiredAt && *expiredAt <= now);

  // Without word on top-ups the answer stays open, even for an expired number whose grace has not
  // run out.
  if (!topupsAvailable) return Unknown{};
  if (*topupsAvailable) {
    if (expired && graceEnd) {
      // Part days round up: 2.5 days left reads as 3. The cap at 1e15 keeps the cast to a 64-bit
      // integer in range.
      const double days = std::ceil(graceEnd->since(now) / 86400.0);
      return ExpiredInGrace{std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(days, 1e15)))};
    }
    return Reloadable{};
  }
  if (expired) return Gone{};
  return NotReloadable{expiredAt};
}

}  // namespace sarn::kit
