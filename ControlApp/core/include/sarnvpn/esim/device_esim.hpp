// The device's eSIMs as the service reports them, read leniently: the service fills many fields late,
// so most fall back to an empty text or to absent instead of failing the reply. Also the phase of an
// eSIM (active, upcoming, past) and the module matrix of its QR code.
#pragma once

#include <sarnvpn/esim/esim_locale.hpp>

#include <platform/date.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app::esim {

struct Usage {
  double remaining = 0;  // megabytes
  double total = 0;
  std::string status;  // upper-cased while decoding
  bool isUnlimited = false;
  std::optional<platform::Date> expiresAt;
  std::optional<std::int64_t> remainingVoice;
  std::optional<std::int64_t> totalVoice;
  std::optional<std::int64_t> remainingText;
  std::optional<std::int64_t> totalText;
  std::optional<bool> recycled;
  std::optional<platform::Date> recycledAt;
  std::optional<platform::Date> graceUntil;

  // Local figures, the status kept as given.
  static Usage make(double remaining, double total, std::string status, bool isUnlimited,
                    std::optional<platform::Date> expiresAt);
  // None only when `j` is no object: a field with a problem takes its fallback.
  static std::optional<Usage> fromJSON(const nlohmann::json& j);

  double fractionLeft() const;  // 0...1; 1 without a total
  // "N days left" (whole days rounded up), "1 day left", or "Expired" below one day; none without
  // an expiry or while the plan is not active yet (its clock has not started).
  std::optional<std::string> validityText(platform::Date now, const EsimLocale& locale) const;
  double fractionUsed() const { return 1.0 - fractionLeft(); }
  bool hasCallsAndTexts() const;

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ESim {
  enum class Phase { active, upcoming, past };

  std::string iccid;
  std::string orderId;
  std::string planSlug;
  std::string destinationId;
  std::string line;         // the summary line in the user's language
  std::string destination;  // the destination's display name
  std::string flag;
  std::string status;
  std::string lpa;
  std::string smdp;
  std::string matchingID;
  std::string apn;
  std::optional<std::string> qrcodeURL;
  std::optional<std::string> appleInstallURL;
  std::optional<std::string> installGuideURL;
  std::optional<Usage> usage;
  std::optional<platform::Date> createdAt;
  std::optional<std::string> level;
  std::optional<std::int64_t> days;
  std::optional<std::int64_t> voiceMin;
  std::optional<std::int64_t> sms;
  std::optional<bool> rechargeable;
  std::optional<std::int64_t> topupGraceDays;
  std::optional<std::string> msisdn;

  // Fails only without a text "iccid" or with a non-text in one of the text fields.
  static std::optional<ESim> fromJSON(const nlohmann::json& j, const EsimLocale& locale);

  Phase phase(platform::Date at, bool callsAndTexts) const;
  bool hasCallsAndTexts() const;
  std::string titleText() const;  // flag, destination, " · ", line

  friend bool operator==(const ESim&, const ESim&) = default;
};

std::string_view phaseText(ESim::Phase phase);

// The device's eSIM list reply.
struct ESims {
  std::vector<ESim> esims;
  static std::optional<ESims> fromJSON(const nlohmann::json& j, const EsimLocale& locale);
  friend bool operator==(const ESims&, const ESims&) = default;
};

std::size_t hashValue(const Usage& usage);
std::size_t hashValue(const ESim& esim);

// The modules of a QR code (level M, no quiet zone), row by row; true is dark.
struct QrModules {
  int width = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
};
// None when the generator refuses the payload (empty, or too long for any QR version).
std::optional<QrModules> qrModules(std::string_view payload);

}  // namespace sarn::app::esim

template <>
struct std::hash<sarn::app::esim::Usage> {
  std::size_t operator()(const sarn::app::esim::Usage& u) const { return sarn::app::esim::hashValue(u); }
};
template <>
struct std::hash<sarn::app::esim::ESim> {
  std::size_t operator()(const sarn::app::esim::ESim& e) const { return sarn::app::esim::hashValue(e); }
};
