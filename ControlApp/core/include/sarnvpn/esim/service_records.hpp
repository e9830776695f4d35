// The eSIM service's reply records beside the catalogue and device records: collections, search,
// top-ups, recommendations, discount checks, orders and payments, the account replies, and the
// payment rails. Decoded strictly: a required key missing, null or of the wrong type fails the reply.
#pragma once

#include <sarnvpn/esim/catalog.hpp>
#include <sarnvpn/esim/device_esim.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

// Turns the eSIM service's JSON replies into plain value records, and payment rails to and from
// their raw text. Each record's static fromJSON gives either a whole record or none, so a caller
// tests the optional before reading a field. Records nest: collections and search hold
// destinations, recommendations hold plans, and an order's state holds eSIMs. They share no state
// and need no call order beyond decoding first.
enum class ESimPayRail { card, crypto, apple };
// The size is written by hand, so a new rail needs both the number and an entry: with size 4 and
// three entries, the last would be value-initialised to a second card.
inline constexpr std::array<ESimPayRail, 3> kPayRails{ESimPayRail::card, ESimPayRail::crypto, ESimPayRail::apple};
std::string_view payRailRawValue(ESimPayRail rail);
std::optional<ESimPayRail> payRailFrom(std::string_view raw);  // case-sensitive

struct ESimCollection {
  std::string id, title;
  std::optional<std::string> subtitle;
  // Kept as text, so a date that can't be read costs only the range from dateRangeText.
  std::string starts, ends;
  std::optional<std::string> image;
  std::optional<std::vector<Destination>> destinations;
  static std::optional<ESimCollection> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
  // "Jun 1 – Aug 31": both dates as a month-day interval in UTC; none unless both read.
  std::optional<std::string> dateRangeText(const EsimLocale& locale) const;
  // Equal ids and equally many destinations (both absent counts as equal).
  friend bool operator==(const ESimCollection& a, const ESimCollection& b) {
    // An absent list counts as none, not as 0, so a collection without destinations differs from
    // one with an empty list.
    const auto count = [](const ESimCollection& c) { return c.destinations ? std::optional(c.destinations->size()) : std::nullopt; };
    return a.id == b.id && count(a) == count(b);
  }
};

struct ESimCollections {
  std::vector<ESimCollection> collections;
  static std::optional<ESimCollections> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

struct ESimSearch {
  std::vector<Destination> best, also;
  static std::optional<ESimSearch> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

// The optional keeps an absent list apart from an empty one.
struct ESimTopups {
  std::optional<std::vector<Plan>> topups;
  static std::optional<ESimTopups> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

struct ESimRecommendation {
  Plan plan;
  double needGB = 0;
  std::string reason;
  std::int64_t perDayCents = 0;
  std::int64_t days = 0;
  std::optional<std::string> tip;
  std::optional<Plan> bestValue;
  static std::optional<ESimRecommendation> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

// A default-made check is a refusal, since ok starts false.
struct ESimDiscountCheck {
  bool ok = false;
  std::optional<std::string> reason, code;
  std::optional<std::int64_t> discountCents, totalCents;
  static std::optional<ESimDiscountCheck> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

struct ESimOrderCreated {
  std::string orderId;
  std::int64_t amountCents = 0;
  std::optional<std::int64_t> discountCents, listCents;
  std::optional<std::string> code, clientSecret, publishableKey, payURL, appleProductId;
  // Three states: testing the optional itself only tells presence, so a present false would pass;
  // compare the value.
  std::optional<bool> fake;
  static std::optional<ESimOrderCreated> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
  // Only the id counts: two replies for one order are equal even when amount or clientSecret
  // differ.
  friend bool operator==(const ESimOrderCreated& a, const ESimOrderCreated& b) { return a.orderId == b.orderId; }
};

// ESimOrderProgressModel keeps one of these as its current state. Status is plain text, so every
// comparison with it must allow for unknown values.
struct ESimOrderState {
  std::string orderId, status;
  std::optional<std::string> kind;
  std::optional<std::int64_t> amountCents;
  std::optional<Plan> plan;
  std::vector<ESim> esims;
  std::optional<std::string> error, cryptoTx;
  static std::optional<ESimOrderState> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

struct ESimOnchainPanel {
  // Amount and expiresAt stay text, so no digits are lost to rounding here.
  std::string orderId, rail, token, network, address, amount, uri, expiresAt, qr;
  std::vector<std::string> rails;
  static std::optional<ESimOnchainPanel> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
  friend bool operator==(const ESimOnchainPanel&, const ESimOnchainPanel&) = default;
};

struct ESimCryptoCheckout {
  std::string orderId, payURL;
  std::optional<bool> fake;
  static std::optional<ESimCryptoCheckout> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

struct ESimAppleAck {
  std::optional<std::string> orderId, status;
  static std::optional<ESimAppleAck> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

struct ESimCodeReply {
  std::string code;
  static std::optional<ESimCodeReply> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

struct ESimClaimReply {
  std::int64_t moved = 0;
  static std::optional<ESimClaimReply> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
};

}  // namespace sarn::app::esim
