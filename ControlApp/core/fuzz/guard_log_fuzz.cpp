// The refused-connection log's file reader on arbitrary bytes: whatever it accepts writes back
// and reads again to the same rows.
#include <sarnvpn/guardian/guard_store.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::app::LiveGuardStore;
  const auto rows = LiveGuardStore::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!rows) return 0;
  const auto again = LiveGuardStore::decode(LiveGuardStore::encode(*rows));
  if (!again || again->size() != rows->size()) std::abort();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& a = (*rows)[i];
    const auto& b = (*again)[i];
    if (a.host != b.host || a.port != b.port || a.bits != b.bits || a.reason != b.reason || a.refused != b.refused ||
        a.ts.sinceReference != b.ts.sinceReference || a.ctx.has_value() != b.ctx.has_value())
      std::abort();
  }
  return 0;
}
