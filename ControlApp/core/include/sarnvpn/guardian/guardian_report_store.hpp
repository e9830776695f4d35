// The last on-demand scan's report, kept with the time it was saved so it shows again after a
// restart: one data value under "guardianScanReport" in the shared settings store, holding the JSON
// {"savedAt": seconds since 2001-01-01 UTC, "report": the report}. The 2001 epoch is the stored
// form's; keep it. Saving and loading are silent: a failed save keeps the old value, a damaged
// value loads as nothing and is left in place.
#pragma once

#include <sarnvpn/settings/settings_store.hpp>

#include <SarnVPNKit/guardian/score_reply.hpp>
#include <platform/date.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

class GuardianReportStore {
 public:
  static constexpr std::string_view kKey = "guardianScanReport";

  struct Saved {
    kit::GuardianScanReport report;
    platform::Date savedAt;
    friend bool operator==(const Saved&, const Saved&) = default;
  };

  explicit GuardianReportStore(StoreProvider store) : store_(std::move(store)) {}

  void save(const kit::GuardianScanReport& report, platform::Date at) const;
  std::optional<Saved> load() const;

  // The stored JSON text; none when the report cannot be written (a text that is not UTF-8).
  static std::optional<std::string> encode(const kit::GuardianScanReport& report, platform::Date at);
  // None unless the text is an object with a number "savedAt" of a date between the years 1 and
  // 9999 and a "report" the kit reads.
  static std::optional<Saved> decode(std::string_view text);

 private:
  StoreProvider store_;
};

}  // namespace sarn::app
