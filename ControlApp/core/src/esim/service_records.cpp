/*
 * Decodes the eSIM service's JSON replies into typed records. A fromJSON wraps the object in a
 * Reader, copies fields out without checking them one by one, and hands the record to done, which
 * returns it if the reader is still ok and nullopt otherwise. Nested plans, destinations and eSIMs
 * go through their own fromJSON, with the locale passed on where they take one. Records that read
 * integers ask for IntegerRule::integral.
 */
#include <sarnvpn/esim/service_records.hpp>

#include <sarnvpn/esim/wire_texts.hpp>

#include "decoding.hpp"

namespace sarn::app::esim {
namespace {

using namespace decoding;

// An absent plan is fine and gives nullopt. A plan that is present but malformed also gives
// nullopt, so the reader is marked failed to tell the two apart; done then rejects the whole
// record.
std::optional<Plan> optionalPlan(Reader& r, const char* key) {
  const json* v = r.optionalMember(key);
  if (!v) return std::nullopt;
  auto plan = Plan::fromJSON(*v);
  if (!plan) r.fail();
  return plan;
}

// The single check of the reader, so it has to come after the last field is read. Callers move the
// record in, which spares copying its lists.
template <typename T>
std::optional<T> done(Reader& r, T value) {
  if (!r.ok()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view payRailRawValue(ESimPayRail rail) {
  switch (rail) {
    case ESimPayRail::card: return "card";
    case ESimPayRail::crypto: return "crypto";
    case ESimPayRail::apple: return "apple";
  }
  // A value outside the enum's three cases is written as card, while payRailFrom answers unknown
  // text with nullopt.
  return "card";
}

std::optional<ESimPayRail> payRailFrom(std::string_view raw) {
  for (auto rail : kPayRails)
    if (payRailRawValue(rail) == raw) return rail;
  return std::nullopt;
}

std::optional<ESimCollection> ESimCollection::fromJSON(const json& j, const EsimLocale& locale) {
  Reader r(j, IntegerRule::integral);
  ESimCollection c;
  c.id = r.text("id");
  c.title = r.text("title");
  c.subtitle = r.optionalText("subtitle");
  // Dates stay as raw text here, so an unreadable one does not fail the collection; dateRangeText
  // merely has no range to show.
  c.starts = r.text("starts");
  c.ends = r.text("ends");
  c.image = r.optionalText("image");
  c.destinations = optionalList(r, "destinations", [&](const json& d) { return Destination::fromJSON(d, locale); });
  return done(r, std::move(c));
}

std::optional<std::string> ESimCollection::dateRangeText(const EsimLocale& locale) const {
  const auto from = WireDate::parse(starts), to = WireDate::parse(ends);
  if (!from || !to) return std::nullopt;
  // Formatted in UTC because WireDate reads a bare date as midnight UTC. In a zone five hours
  // behind, 2024-05-01 would show as April 30.
  auto text = locale.formats.dateInterval(from->unixSeconds(), to->unixSeconds(), "MMMd", "UTC");
  if (text.empty()) return std::nullopt;
  return text;
}

// Collections are read as a required list, whereas the top-ups in ESimTopups are optional.
std::optional<ESimCollections> ESimCollections::fromJSON(const json& j, const EsimLocale& locale) {
  Reader r(j);
  ESimCollections out;
  out.collections = requiredList(r, "collections", [&](const json& c) { return ESimCollection::fromJSON(c, locale); });
  return done(r, std::move(out));
}

std::optional<ESimSearch> ESimSearch::fromJSON(const json& j, const EsimLocale& locale) {
  Reader r(j);
  ESimSearch out;
  const auto destination = [&](const json& d) { return Destination::fromJSON(d, locale); };
  out.best = requiredList(r, "best", destination);
  out.also = requiredList(r, "also", destination);
  return done(r, std::move(out));
}

std::optional<ESimTopups> ESimTopups::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j);
  ESimTopups out;
  out.topups = optionalList(r, "topups", [](const json& p) { return Plan::fromJSON(p); });
  return done(r, std::move(out));
}

std::optional<ESimRecommendation> ESimRecommendation::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j, IntegerRule::integral);
  ESimRecommendation out;
  // The plan is required and decoded outside the reader's own checks, so its failure is returned
  // at once. best_value may be absent but must be well formed if present.
  auto plan = Plan::fromJSON(r.member("plan"));
  if (!plan) return std::nullopt;
  out.plan = std::move(*plan);
  out.needGB = r.number("need_gb");
  out.reason = r.text("reason");
  out.perDayCents = r.integer("per_day_cents");
  out.days = r.integer("days");
  out.tip = r.optionalText("tip");
  out.bestValue = optionalPlan(r, "best_value");
  return done(r, std::move(out));
}

// Only ok is required, so a refusal without code or amounts still decodes.
std::optional<ESimDiscountCheck> ESimDiscountCheck::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j, IntegerRule::integral);
  ESimDiscountCheck out;
  out.ok = r.flag("ok");
  out.reason = r.optionalText("reason");
  out.code = r.optionalText("code");
  out.discountCents = r.optionalInteger("discount_cents");
  out.totalCents = r.optionalInteger("total_cents");
  return done(r, std::move(out));
}

// The order id and amount are required. The payment fields are optional, so a caller must check
// for the ones its rail needs.
std::optional<ESimOrderCreated> ESimOrderCreated::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j, IntegerRule::integral);
  ESimOrderCreated out;
  out.orderId = r.text("order_id");
  out.amountCents = r.integer("amount_cents");
  out.discountCents = r.optionalInteger("discount_cents");
  out.listCents = r.optionalInteger("list_cents");
  out.code = r.optionalText("code");
  out.clientSecret = r.optionalText("client_secret");
  out.publishableKey = r.optionalText("publishable_key");
  out.payURL = r.optionalText("pay_url");
  out.appleProductId = r.optionalText("apple_product_id");
  out.fake = r.optionalFlag("fake");
  return done(r, std::move(out));
}

std::optional<ESimOrderState> ESimOrderState::fromJSON(const json& j, const EsimLocale& locale) {
  Reader r(j, IntegerRule::integral);
  ESimOrderState out;
  out.orderId = r.text("order_id");
  // Kept as text, so a status this code does not know still decodes.
  out.status = r.text("status");
  out.kind = r.optionalText("kind");
  out.amountCents = r.optionalInteger("amount_cents");
  out.plan = optionalPlan(r, "plan");
  out.esims = requiredList(r, "esims", [&](const json& e) { return ESim::fromJSON(e, locale); });
  out.error = r.optionalText("error");
  out.cryptoTx = r.optionalText("crypto_tx");
  return done(r, std::move(out));
}

std::optional<ESimOnchainPanel> ESimOnchainPanel::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j);
  ESimOnchainPanel out;
  out.orderId = r.text("order_id");
  out.rail = r.text("rail");
  out.token = r.text("token");
  out.network = r.text("network");
  out.address = r.text("address");
  // The amount stays text, which avoids rounding through a floating-point number.
  out.amount = r.text("amount");
  out.uri = r.text("uri");
  out.expiresAt = r.text("expires_at");
  out.qr = r.text("qr");
  // textList reports failure through its own result and not through the reader, so done would not
  // notice it; hence the separate return.
  auto rails = kit::json_fields::textList(r.member("rails"));
  if (!rails) return std::nullopt;
  out.rails = std::move(*rails);
  return done(r, std::move(out));
}

std::optional<ESimCryptoCheckout> ESimCryptoCheckout::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j);
  ESimCryptoCheckout out;
  out.orderId = r.text("order_id");
  out.payURL = r.text("pay_url");
  out.fake = r.optionalFlag("fake");
  return done(r, std::move(out));
}

// Both fields are optional, so lacking either or both is not a failure.
std::optional<ESimAppleAck> ESimAppleAck::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j);
  ESimAppleAck out;
  out.orderId = r.optionalText("order_id");
  out.status = r.optionalText("status");
  return done(r, std::move(out));
}

std::optional<ESimCodeReply> ESimCodeReply::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j);
  ESimCodeReply out;
  out.code = r.text("code");
  return done(r, std::move(out));
}

std::optional<ESimClaimReply> ESimClaimReply::fromJSON(const json& j, const EsimLocale&) {
  Reader r(j, IntegerRule::integral);
  ESimClaimReply out;
  out.moved = r.integer("moved");
  return done(r, std::move(out));
}

}  // namespace sarn::app::esim
