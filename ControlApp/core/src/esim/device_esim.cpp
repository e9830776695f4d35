/*
 * Decodes eSIM records and their usage from JSON, and derives from them what a screen shows: the
 * share left, the validity text, the phase and the QR modules. Decoding has two grades of
 * strictness: a wrong type in an identity, text or URL field rejects the whole eSIM, while dates,
 * flags, numbers and usage just become absent or zero. ESims::fromJSON rejects the list when one
 * eSIM is rejected. The phase combines the eSIM's own status with the status and expiry of its
 * usage.
 */
#include <sarnvpn/esim/device_esim.hpp>

#include <sarnvpn/esim/catalog.hpp>
#include <sarnvpn/esim/place_name.hpp>
#include <sarnvpn/esim/wire_texts.hpp>

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "decoding.hpp"
#include "record_hash.hpp"
#include "text_case.hpp"

namespace sarn::app::esim {
namespace {

using namespace decoding;

// Folds a null value into a missing one, so the readers below test a single case.
const json* field(const json& j, const char* key) {
  const json* v = kit::json_fields::member(j, key);
  return v && !v->is_null() ? v : nullptr;
}

// A text that is empty when missing or null; any other type fails the eSIM.
bool emptyText(const json& j, const char* key, std::string& out) {
  const json* v = field(j, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A value that is not text counts as absent and does not fail the record, unlike emptyText().
std::optional<platform::Date> lenientDate(const json& j, const char* key) {
  const json* v = field(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return WireDate::parse(v->get_ref<const std::string&>());
}

std::optional<bool> lenientFlag(const json& j, const char* key) {
  const json* v = field(j, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A URL field: a non-text fails the eSIM, an empty or invalid text is absent.
bool urlField(const json& j, const char* key, std::optional<std::string>& out) {
  std::string text;
  if (!emptyText(j, key, text)) return false;
  if (isValidURLText(text)) out = std::move(text);
  return true;
}

}  // namespace

Usage Usage::make(double remaining, double total, std::string status, bool isUnlimited,
                  std::optional<platform::Date> expiresAt) {
  Usage u;
  u.remaining = remaining;
  u.total = total;
  u.status = std::move(status);
  u.isUnlimited = isUnlimited;
  u.expiresAt = expiresAt;
  return u;
}

// Only a value that is no object fails. The status is upper-cased here because validityText() and
// ESim::phase() compare it with upper-case words such as "FINISHED".
std::optional<Usage> Usage::fromJSON(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Usage u;
  auto number = [&](const char* key) {
    const json* v = field(j, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  u.remaining = number("remaining");
  u.total = number("total");
  if (const json* v = field(j, "status"); v && v->is_string()) u.status = textcase::upper(v->get_ref<const std::string&>());
  u.isUnlimited = lenientFlag(j, "is_unlimited").value_or(false);
  u.expiresAt = lenientDate(j, "expired_at");
  u.remainingVoice = Reader::asTruncated(field(j, "remaining_voice"));
  u.totalVoice = Reader::asTruncated(field(j, "total_voice"));
  u.remainingText = Reader::asTruncated(field(j, "remaining_text"));
  u.totalText = Reader::asTruncated(field(j, "total_text"));
  u.recycled = lenientFlag(j, "recycled");
  u.recycledAt = lenientDate(j, "recycled_at");
  u.graceUntil = lenientDate(j, "grace_until");
  return u;
}

// The negated test also catches a NaN total, so zero, negative and NaN totals all count as full.
// Otherwise 3 of 4 gives 0.75 and 5 of 4 is held at 1.0. NaN needs its own test because clamp()
// would let it through.
double Usage::fractionLeft() const {
  if (!(total > 0)) return 1.0;
  const double f = remaining / total;
  if (std::isnan(f)) return 0.0;
  return std::clamp(f, 0.0, 1.0);
}

std::optional<std::string> Usage::validityText(platform::Date now, const EsimLocale& locale) const {
  if (!expiresAt || status == "NOT_ACTIVE") return std::nullopt;
  // Rounded up, so a started day counts whole: 129600 seconds is 1.5 days and shows as 2, 3600
  // seconds shows as 1 day. An expiry at or before now gives 0 or less, which reads as expired.
  const std::int64_t days = saturatingInt64(std::ceil(expiresAt->since(now) / 86400.0));
  if (days < 1) return locale.text("Expired");
  if (days == 1) return locale.text("1 day left");
  return locale.text("%lld days left", {days});
}

bool Usage::hasCallsAndTexts() const { return totalVoice.value_or(0) > 0 || totalText.value_or(0) > 0; }

std::optional<ESim> ESim::fromJSON(const json& j, const EsimLocale& locale) {
  // The one field an eSIM must have; the texts below may be missing and then stay empty.
  const json* iccid = field(j, "iccid");
  if (!iccid || !iccid->is_string()) return std::nullopt;
  ESim e;
  e.iccid = iccid->get<std::string>();
  std::string line, destination;
  // The chain stops at the first field of a wrong type, and the record built so far is dropped.
  // The line and destination land in locals because the record stores them in a processed form.
  const bool texts = emptyText(j, "order_id", e.orderId) && emptyText(j, "plan_slug", e.planSlug) &&
                     emptyText(j, "destination_id", e.destinationId) && emptyText(j, "line", line) &&
                     emptyText(j, "destination", destination) && emptyText(j, "flag", e.flag) &&
                     emptyText(j, "status", e.status) && emptyText(j, "lpa", e.lpa) && emptyText(j, "smdp", e.smdp) &&
                     emptyText(j, "matching_id", e.matchingID) && emptyText(j, "apn", e.apn) &&
                     urlField(j, "qrcode_url", e.qrcodeURL) && urlField(j, "apple_install_url", e.appleInstallURL) &&
                     urlField(j, "install_guide_url", e.installGuideURL);
  if (!texts) return std::nullopt;
  e.createdAt = lenientDate(j, "created_at");
  e.line = PlanLine::parse(line, locale);
  e.destination = PlaceName::displayName(e.destinationId, destination, locale);
  // A usage that is no object leaves e.usage absent and keeps the eSIM.
  if (const json* v = field(j, "usage")) e.usage = Usage::fromJSON(*v);
  if (const json* v = field(j, "level"); v && v->is_string()) e.level = v->get<std::string>();
  e.days = Reader::asIntegral(field(j, "days"));
  e.voiceMin = Reader::asIntegral(field(j, "voice_min"));
  e.sms = Reader::asIntegral(field(j, "sms"));
  e.rechargeable = lenientFlag(j, "rechargeable");
  e.topupGraceDays = Reader::asIntegral(field(j, "topup_grace_days"));
  // A text "msisdn", even an empty one, decides; otherwise "number" the same way.
  const json* phone = field(j, "msisdn");
  if (!phone || !phone->is_string()) phone = field(j, "number");
  if (phone && phone->is_string() && !phone->get_ref<const std::string&>().empty()) e.msisdn = phone->get<std::string>();
  return e;
}

// The order of the tests decides, as an eSIM can match several. An expiry equal to now is neither
// later nor earlier, so it settles nothing by itself.
ESim::Phase ESim::phase(platform::Date now, bool callsAndTexts) const {
  const std::string s = textcase::lower(status);
  const std::string u = usage ? usage->status : std::string();
  const bool hasExpiry = usage && usage->expiresAt;
  const bool expiresLater = hasExpiry && *usage->expiresAt > now;
  const bool expiredEarlier = hasExpiry && *usage->expiresAt < now;
  // Must precede the tests for past: with usage FINISHED and an expiry tomorrow, an eSIM is still
  // active if the caller passes callsAndTexts, and past otherwise. This holds even when its own
  // status is "depleted".
  if (callsAndTexts && u == "FINISHED" && s != "expired" && expiresLater) return Phase::active;
  if (s == "depleted" || s == "expired") return Phase::past;
  if (u == "FINISHED" || u == "EXPIRED") return Phase::past;
  // Usage marked NOT_ACTIVE is exempt, so a date gone by does not make such an eSIM past.
  if (expiredEarlier && u != "NOT_ACTIVE") return Phase::past;
  if (s == "active" || u == "ACTIVE") return Phase::active;
  return Phase::upcoming;
}

bool ESim::hasCallsAndTexts() const {
  // A present level settles it alone, even against positive minutes or messages; the amounts count
  // only without one.
  if (level) return *level != "data";
  return voiceMin.value_or(0) > 0 || sms.value_or(0) > 0 || (usage && usage->hasCallsAndTexts());
}

std::string ESim::titleText() const { return flag + " " + destination + " \u00B7 " + line; }

std::string_view phaseText(ESim::Phase phase) {
  switch (phase) {
    case ESim::Phase::active: return "active";
    case ESim::Phase::upcoming: return "upcoming";
    case ESim::Phase::past: return "past";
  }
  return "upcoming";
}

std::optional<ESims> ESims::fromJSON(const json& j, const EsimLocale& locale) {
  Reader r(j);
  ESims out;
  out.esims = requiredList(r, "esims", [&](const json& e) { return ESim::fromJSON(e, locale); });
  if (!r.ok()) return std::nullopt;
  return out;
}

// Gives one flag per module, row by row, for a square of width times width; a width of 21 gives
// 441 flags.
std::optional<QrModules> qrModules(std::string_view payload) {
  // The library takes the length as an int, so a longer payload must be refused before the cast.
  if (payload.empty() || payload.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // Version 0 lets the library choose a symbol size that fits the payload. The length is passed
  // along, so the payload need not end in a zero byte. The unique_ptr frees the code on each
  // return below.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  QrModules m;
  m.width = code->width;
  const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  m.dark.resize(count);
  // The lowest bit of a libqrencode module byte is its colour, 1 for dark; the other bits describe
  // the module's role and are masked off.
  for (std::size_t i = 0; i < count; ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

}  // namespace sarn::app::esim

namespace sarn::app::esim {

std::size_t hashValue(const Usage& u) {
  RecordHasher h;
  h.add(u.remaining).add(u.total).add(u.status).add(u.isUnlimited).add(u.expiresAt).add(u.remainingVoice);
  h.add(u.totalVoice).add(u.remainingText).add(u.totalText).add(u.recycled).add(u.recycledAt).add(u.graceUntil);
  return h.value();
}

// Covers each field that ESim::fromJSON fills. A field added to the record must be added here as
// well, or two eSIMs that differ only in it would hash alike.
std::size_t hashValue(const ESim& e) {
  RecordHasher h;
  h.add(e.iccid).add(e.orderId).add(e.planSlug).add(e.destinationId).add(e.line).add(e.destination).add(e.flag);
  h.add(e.status).add(e.lpa).add(e.smdp).add(e.matchingID).add(e.apn).add(e.qrcodeURL).add(e.appleInstallURL);
  h.add(e.installGuideURL).add(e.usage).add(e.createdAt).add(e.level).add(e.days).add(e.voiceMin).add(e.sms);
  h.add(e.rechargeable).add(e.topupGraceDays).add(e.msisdn);
  return h.value();
}

}  // namespace sarn::app::esim
