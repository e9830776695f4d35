// One row of the refused-connection log (GuardStore): a connection Guardian refused or only
// noticed, with the destination's context when one is known.
#pragma once

#include <SarnVPNKit/guardian/score.hpp>
#include <platform/date.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace sarn::app {

struct GuardStoreRow {
  std::string host;
  std::int64_t port = 0;
  std::int64_t bits = 0;  // threat categories reported with the event
  std::string reason;     // the reason key reported with the event
  platform::Date ts;
  bool refused = true;    // false: only noticed
  std::optional<kit::GuardianContext> ctx;

  // host:port:refused:ts, the time as seconds since 1970 (shortest decimal form).
  std::string id() const;

  friend bool operator==(const GuardStoreRow&, const GuardStoreRow&) = default;
};

}  // namespace sarn::app
