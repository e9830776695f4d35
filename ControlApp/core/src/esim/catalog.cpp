/*
 * Decodes the eSIM shop's catalogue, destinations, plans and trip collections from JSON and
 * derives the texts and prices shown for them. Decoders read their fields through a Reader and
 * test its state near the end, so one bad required field rejects the whole record. Destinations
 * can contain regions that are destinations themselves, so their decoder calls itself with a depth
 * limit. The locale is passed down because display names are worked out during decoding. The hash
 * functions at the end fold the same records into single values.
 */
#include <sarnvpn/esim/catalog.hpp>

#include <sarnvpn/esim/flags.hpp>
#include <sarnvpn/esim/place_name.hpp>
#include <sarnvpn/esim/wire_texts.hpp>

#include <algorithm>
#include <cmath>

#include "decoding.hpp"
#include "record_hash.hpp"

namespace sarn::app::esim {
namespace {

using namespace decoding;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An optional URL text: missing or null is absent, an invalid text too; a non-text fails.
std::optional<std::string> lenientURL(Reader& r, const char* key) {
  auto text = r.optionalText(key);
  if (text && isValidURLText(*text)) return text;
  return std::nullopt;
}

std::optional<Destination::Network> networkFromJSON(const json& j) {
  Reader r(j, IntegerRule::integral);
  Destination::Network n;
  n.name = r.text("name");
  auto types = kit::json_fields::textList(r.member("types"));
  // A bad list is recorded on the reader, so it is caught by the same final test as a bad name.
  if (!types) r.fail();
  else n.types = std::move(*types);
  if (!r.ok()) return std::nullopt;
  return n;
}

// The depth is 0 for a destination decoded from outside and grows by one for each level of
// regions. The limit bounds the recursion however deeply the input is nested.
std::optional<Destination> destinationFromJSON(const json& j, const EsimLocale& locale, int depth) {
  if (depth > Destination::kMaxRegionDepth) return std::nullopt;
  Reader r(j, IntegerRule::integral);
  Destination d;
  d.id = r.text("id");
  const auto kind = kindFromText(r.text("kind"));
  d.englishName = r.text("name");
  // Stops here on a bad identifier, kind or name, so the display name below is worked out from
  // values that were really read.
  if (!r.ok() || !kind) return std::nullopt;
  d.kind = *kind;
  d.name = PlaceName::displayName(d.id, d.englishName, locale);
  if (auto flag = r.optionalText("flag")) d.flag = std::move(*flag);
  if (const json* v = r.optionalMember("countries")) {
    auto list = kit::json_fields::textList(*v);
    if (!list) return std::nullopt;
    d.countries = std::move(*list);
  }
  if (auto networks = optionalList(r, "networks", networkFromJSON)) d.networks = std::move(*networks);
  d.has5G = r.optionalFlag("has_5g").value_or(false);
  d.popularity = r.optionalInteger("popularity").value_or(0);
  d.imageURL = lenientURL(r, "image");
  d.storyURL = lenientURL(r, "story");
  d.planCount = r.optionalInteger("plan_count").value_or(0);
  // A value of another type is ignored and leaves the member at its default, instead of rejecting
  // the destination.
  if (const json* v = r.optionalMember("has_number"); v && v->is_boolean()) d.hasNumber = v->get<bool>();
  d.fromMinor = r.optionalInteger("from_cents").value_or(0);
  d.plans = optionalList(r, "plans", [](const json& p) { return Plan::fromJSON(p); });
  d.regions =
      optionalList(r, "regions", [&](const json& n) { return destinationFromJSON(n, locale, depth + 1); });
  if (!r.ok()) return std::nullopt;
  return d;
}

// The returned decoder keeps a reference to the locale, so it must not be used after the locale is
// gone. The callers here use it within the same expression.
auto destinationDecoder(const EsimLocale& locale) {
  return [&locale](const json& j) { return destinationFromJSON(j, locale, 0); };
}

}  // namespace

// Checks characters and the scheme, not the full URL structure. A relative text such as
// "/img/a.png" passes, while an empty text, a space or any byte outside ASCII fails.
bool isValidURLText(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both hex digits must lie within the text. In "a%41" the percent sign is at 1 and the last
      // digit at 3, below the size of 4, so it passes; "a%4" ends too early.
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      i += 2;
      continue;
    }
    const bool allowed = isAlpha(c) || (c >= '0' && c <= '9') || std::string_view("-._~:/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  // A scheme, when the text starts with one, is a letter followed by letters, digits, "+", "-", ".".
  const auto colon = text.find(':');
  const auto firstSlash = text.find_first_of("/?#");
  // A colon counts as the end of a scheme only if it comes before any slash, question mark or
  // hash. So "a/b:c" has no scheme to check, while "1x:y" is refused because its scheme starts
  // with a digit.
  if (colon != std::string_view::npos && (firstSlash == std::string_view::npos || colon < firstSlash)) {
    const auto scheme = text.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme[0])) return false;
    for (char c : scheme)
      if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string_view kindText(Destination::Kind kind) {
  switch (kind) {
    case Destination::Kind::country: return "country";
    case Destination::Kind::region: return "region";
    case Destination::Kind::global: return "global";
  }
  // Reached only for a value outside the enumerators.
  return "country";
}

// Compares against kindText, so the spellings are kept in one place and both directions agree. The
// match is exact, including case; a new kind must also be added to this list.
std::optional<Destination::Kind> kindFromText(std::string_view text) {
  for (auto k : {Destination::Kind::country, Destination::Kind::region, Destination::Kind::global})
    if (kindText(k) == text) return k;
  return std::nullopt;
}

// Builds a plan from plain values. A negative data amount marks it as unlimited, and the fields
// without a parameter keep their defaults.
Plan Plan::make(std::string slug, std::string destinationId, std::string level, std::int64_t dataMB,
                std::int64_t days, std::int64_t priceMinor, std::string operatorName, std::int64_t voiceMin,
                std::int64_t sms, std::optional<std::string> line, const EsimLocale& locale) {
  Plan p;
  p.slug = std::move(slug);
  p.destinationId = std::move(destinationId);
  p.level = std::move(level);
  p.dataMB = dataMB;
  p.isUnlimited = dataMB < 0;
  p.days = days;
  p.priceMinor = priceMinor;
  p.operatorName = std::move(operatorName);
  p.voiceMin = voiceMin;
  p.sms = sms;
  // Must follow the assignments above, because dataText reads the data amount and the unlimited
  // flag from the plan. A given line is parsed; otherwise one is composed from the figures.
  p.line = line ? PlanLine::parse(*line, locale)
                : PlanLine::compose(p.dataText(locale), days, voiceMin, sms, p.hasCallsAndTexts(), locale);
  return p;
}

std::optional<Plan> Plan::fromJSON(const json& j) {
  Reader r(j, IntegerRule::integral);
  Plan p;
  p.slug = r.text("slug");
  p.destinationId = r.text("destination_id");
  p.operatorName = r.text("operator");
  p.level = r.text("level");
  p.dataMB = r.integer("data_mb");
  // Here the flag comes from its own JSON field and is not derived from the sign of the data
  // amount, as it is in make.
  p.isUnlimited = r.flag("unlimited");
  p.days = r.integer("days");
  p.voiceMin = r.integer("voice_min");
  p.sms = r.integer("sms");
  p.line = r.text("line");
  p.fairUse = r.text("fair_use");
  p.priceMinor = r.integer("price_cents");
  p.topupGraceDays = r.optionalInteger("topup_grace_days");
  p.appleProductId = r.optionalText("apple_product_id");
  p.appleCents = r.optionalInteger("apple_price_cents");
  p.rechargeable = r.optionalFlag("rechargeable");
  if (!r.ok()) return std::nullopt;
  return p;
}

std::string Plan::dataText(const EsimLocale& locale) const {
  if (isUnlimited) return locale.text("Unlimited");
  // Megabytes become gigabytes by 1024, so 5120 MB is passed on as 5.0.
  return dataSizeText(static_cast<double>(dataMB) / 1024.0, locale);
}

std::optional<double> Plan::gigabytes() const {
  if (isUnlimited) return std::nullopt;
  return static_cast<double>(dataMB) / 1024.0;
}

// An unlimited plan has no price per gigabyte. Otherwise the fraction of a cent is dropped: 1000
// cents for 3072 MB is 333.33, which gives 333. The floor of 0.01 GB keeps a plan with no data
// from dividing by zero.
std::optional<std::int64_t> Plan::perGBCents() const {
  if (isUnlimited) return std::nullopt;
  return saturatingInt64(std::trunc(static_cast<double>(priceMinor) / std::max(0.01, static_cast<double>(dataMB) / 1024.0)));
}

// Whole-number division drops the rest, so 1000 cents over 7 days gives 142. A count of zero or
// less is treated as one day.
std::int64_t Plan::perDayCents(std::int64_t count) const {
  return priceMinor / std::max<std::int64_t>(count, 1);
}

std::string Plan::perDayText(const EsimLocale& locale) const {
  // Divides as floating point, so the fraction survives until the rounding below: 1000 cents over
  // 7 days enters it as about 142.86.
  const double perDay = static_cast<double>(priceMinor) / static_cast<double>(std::max<std::int64_t>(days, 1));
  return locale.text("%@/day", {currencyText(roundedInt64(perDay), locale)});
}

std::optional<std::string> Plan::perGBText(const EsimLocale& locale) const {
  auto cents = perGBCents();
  if (!cents) return std::nullopt;
  return locale.text("%@/GB", {currencyText(*cents, locale)});
}

Destination Destination::make(std::string id, Kind kind, std::string englishName, std::string flag,
                              std::int64_t planCount, std::int64_t fromMinor, const EsimLocale& locale) {
  Destination d;
  // The name must be worked out before the identifier and English name are moved from.
  d.name = PlaceName::displayName(id, englishName, locale);
  d.id = std::move(id);
  d.kind = kind;
  d.englishName = std::move(englishName);
  d.flag = std::move(flag);
  d.planCount = planCount;
  d.fromMinor = fromMinor;
  return d;
}

std::optional<Destination> Destination::fromJSON(const json& j, const EsimLocale& locale) {
  return destinationFromJSON(j, locale, 0);
}

// A country prefers the emoji derived from its identifier and falls back to the stored flag if
// there is none. Regions and global destinations use the stored flag directly.
std::string Destination::displayFlag() const {
  if (kind == Kind::country)
    if (auto f = flagEmoji(id)) return std::move(*f);
  return flag;
}

// Lists at most three networks. Four networks A, B, C and D with 5G give "A, B, C · 5G".
std::string Destination::networksText() const {
  std::string out;
  for (std::size_t i = 0; i < networks.size() && i < 3; ++i) {
    if (i) out += ", ";
    out += networks[i].name;
  }
  if (has5G) out += " \u00B7 5G";
  return out;
}

std::optional<TripCollection> TripCollection::fromJSON(const json& j, const EsimLocale& locale) {
  Reader r(j, IntegerRule::integral);
  TripCollection c;
  c.id = r.text("id");
  c.title = r.text("title");
  c.subtitle = r.text("subtitle");
  c.starts = r.text("starts");
  c.ends = r.text("ends");
  c.image = r.optionalText("image");
  // An invalid image rejects the whole collection, unlike a destination's image, which is simply
  // left out.
  if (c.image && !isValidURLText(*c.image)) return std::nullopt;
  c.destinations = optionalList(r, "destinations", destinationDecoder(locale));
  if (!r.ok()) return std::nullopt;
  return c;
}

std::optional<TripCollections> TripCollections::fromJSON(const json& j, const EsimLocale& locale) {
  Reader r(j);
  TripCollections out;
  out.collections = requiredList(r, "collections", [&](const json& c) { return TripCollection::fromJSON(c, locale); });
  if (!r.ok()) return std::nullopt;
  return out;
}

// All three lists are required, so a catalogue lacking one of them is refused as a whole.
std::optional<Catalog> Catalog::fromJSON(const json& j, const EsimLocale& locale) {
  Reader r(j);
  Catalog out;
  out.countries = requiredList(r, "countries", destinationDecoder(locale));
  out.regions = requiredList(r, "regions", destinationDecoder(locale));
  out.popular = requiredList(r, "popular", destinationDecoder(locale));
  if (!r.ok()) return std::nullopt;
  return out;
}

}  // namespace sarn::app::esim

namespace sarn::app::esim {

// Covers the same fields that Plan::fromJSON reads. A field added there needs adding here too, or
// a change in it alone would leave the hash the same.
std::size_t hashValue(const Plan& p) {
  RecordHasher h;
  h.add(p.slug).add(p.destinationId).add(p.operatorName).add(p.level).add(p.dataMB).add(p.isUnlimited).add(p.days);
  h.add(p.voiceMin).add(p.sms).add(p.line).add(p.fairUse).add(p.priceMinor).add(p.topupGraceDays).add(p.appleProductId);
  h.add(p.appleCents).add(p.rechargeable);
  return h.value();
}

std::size_t hashValue(const Destination::Network& n) { return RecordHasher().add(n.name).add(n.types).value(); }

std::size_t hashValue(const Destination& d) {
  RecordHasher h;
  // The kind goes in as its text, so reordering the enumerators does not alter what is hashed.
  h.add(d.id).add(std::string(kindText(d.kind))).add(d.name).add(d.englishName).add(d.flag).add(d.countries);
  h.add(d.networks).add(d.has5G).add(d.popularity).add(d.imageURL).add(d.storyURL).add(d.planCount).add(d.hasNumber);
  // Nested plans and regions are included, so their contents count towards the hash of the
  // destination that holds them.
  h.add(d.fromMinor).add(d.plans).add(d.regions);
  return h.value();
}

std::size_t hashValue(const TripCollection& c) {
  return RecordHasher().add(c.id).add(c.title).add(c.subtitle).add(c.starts).add(c.ends).add(c.image).add(c.destinations).value();
}

}  // namespace sarn::app::esim
