// Every reply record of the eSIM service from arbitrary bytes: a record or none, never a crash.
#include <sarnvpn/esim/service_records.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

#include "esim_fuzz_locale.hpp"

using namespace sarn::app::esim;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  const auto& l = fuzzLocale();
  if (auto c = ESimCollection::fromJSON(doc, l)) (void)c->dateRangeText(l);
  (void)ESimCollections::fromJSON(doc, l);
  (void)ESimSearch::fromJSON(doc, l);
  (void)ESimTopups::fromJSON(doc, l);
  (void)ESimRecommendation::fromJSON(doc, l);
  (void)ESimDiscountCheck::fromJSON(doc, l);
  (void)ESimOrderCreated::fromJSON(doc, l);
  (void)ESimOrderState::fromJSON(doc, l);
  (void)ESimOnchainPanel::fromJSON(doc, l);
  (void)ESimCryptoCheckout::fromJSON(doc, l);
  (void)ESimAppleAck::fromJSON(doc, l);
  (void)ESimCodeReply::fromJSON(doc, l);
  (void)ESimClaimReply::fromJSON(doc, l);
  return 0;
}
