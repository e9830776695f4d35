/*
 * Turns the widget records for tunnel state, blocked count and eSIM lines into JSON and back, and
 * reads them from the shared defaults. Each fromJSON pulls its fields through a Reader and checks
 * ok() before it returns a record, so one bad field drops the record instead of leaving it half
 * filled. Each toJSON first converts its floating-point value with json_fields::number and gives
 * nullopt if that yields nothing. The store functions pick a key and hand read the current
 * runtime's defaults.
 */
#include <SarnVPNKit/widget_records.hpp>

#include <SarnVPNKit/brand_runtime.hpp>

#include <SarnVPNKit/json_fields.hpp>

namespace sarn::kit {

using json_fields::json;
using json_fields::Reader;

std::string_view WidgetTunnelState::rawValue(Phase p) {
  switch (p) {
    case Phase::connecting: return "connecting";
    case Phase::on: return "on";
    case Phase::off: break;
  }
  // Serves Phase::off and also a value outside the enum, so the text written is one that phaseFrom
  // can read.
  return "off";
}

std::optional<WidgetTunnelState::Phase> WidgetTunnelState::phaseFrom(std::string_view raw) {
  if (raw == "off") return Phase::off;
  if (raw == "connecting") return Phase::connecting;
  if (raw == "on") return Phase::on;
  return std::nullopt;
}

// Leaves out at: two states taken at different times still match when phase, protection and region
// agree. A missing other does not match.
bool WidgetTunnelState::sameState(const std::optional<WidgetTunnelState>& other) const {
  return other && other->phase == phase && other->isProtected == isProtected && other->region == region;
}

std::optional<WidgetTunnelState> WidgetTunnelState::fromJSON(const json& j) {
  Reader r(j);
  WidgetTunnelState s;
  const auto phase = phaseFrom(r.text("phase"));
  s.isProtected = r.flag("protected");
  s.region = r.text("region");
  s.at = r.date("at");
  if (!r.ok() || !phase) return std::nullopt;
  s.phase = *phase;
  return s;
}

std::optional<json> WidgetTunnelState::toJSON() const {
  const auto when = json_fields::number(at.sinceReference);
  if (!when) return std::nullopt;
  return json{{"phase", rawValue(phase)}, {"protected", isProtected}, {"region", region}, {"at", *when}};
}

// The count belongs to the day it was stored for, kept as a key such as 2024-03-10 in the current
// calendar. Once the local date moves on, the result is nullopt and not zero.
std::optional<std::int64_t> WidgetBlocked::today(Date now) const {
  if (day == dayKey(now, Calendar::current())) return count;
  return std::nullopt;
}

std::optional<WidgetBlocked> WidgetBlocked::fromJSON(const json& j) {
  Reader r(j);
  WidgetBlocked b;
  b.count = r.integer("count");
  b.day = r.text("day");
  b.at = r.date("at");
  if (!r.ok()) return std::nullopt;
  return b;
}

std::optional<json> WidgetBlocked::toJSON() const {
  const auto when = json_fields::number(at.sinceReference);
  if (!when) return std::nullopt;
  return json{{"count", count}, {"day", day}, {"at", *when}};
}

std::optional<WidgetESimSnapshot::Line> WidgetESimSnapshot::Line::fromJSON(const json& j) {
  Reader r(j);
  Line l;
  l.iccid = r.text("iccid");
  l.flag = r.text("flag");
  l.destination = r.text("destination");
  l.dataLeft = r.text("dataLeft");
  l.fractionLeft = r.number("fractionLeft");
  l.daysLeft = r.optionalInteger("daysLeft");
  l.number = r.flag("number");
  l.minutesLeft = r.optionalInteger("minutesLeft");
  l.smsLeft = r.optionalInteger("smsLeft");
  l.note = r.text("note");
  l.warn = r.flag("warn");
  if (!r.ok()) return std::nullopt;
  return l;
}

std::optional<json> WidgetESimSnapshot::Line::toJSON() const {
  const auto fraction = json_fields::number(fractionLeft);
  if (!fraction) return std::nullopt;
  json j{{"iccid", iccid}, {"flag", flag},     {"destination", destination}, {"dataLeft", dataLeft},
         {"fractionLeft", *fraction}, {"number", number}, {"note", note}, {"warn", warn}};
  // Unset optionals leave their key out instead of writing null.
  if (daysLeft) j["daysLeft"] = *daysLeft;
  if (minutesLeft) j["minutesLeft"] = *minutesLeft;
  if (smsLeft) j["smsLeft"] = *smsLeft;
  return j;
}

std::optional<WidgetESimSnapshot> WidgetESimSnapshot::fromJSON(const json& j) {
  Reader r(j);
  WidgetESimSnapshot s;
  const json& lines = r.member("lines");
  s.at = r.date("at");
  if (!r.ok() || !lines.is_array()) return std::nullopt;
  // One line that fails to parse rejects the whole snapshot, so a shortened list is not returned.
  for (const auto& item : lines) {
    auto line = Line::fromJSON(item);
    if (!line) return std::nullopt;
    s.lines.push_back(std::move(*line));
  }
  return s;
}

std::optional<json> WidgetESimSnapshot::toJSON() const {
  const auto when = json_fields::number(at.sinceReference);
  if (!when) return std::nullopt;
  json items = json::array();
  for (const auto& line : lines) {
    auto j = line.toJSON();
    if (!j) return std::nullopt;
    items.push_back(std::move(*j));
  }
  return json{{"lines", std::move(items)}, {"at", *when}};
}

// The shared pointers from shared() and defaults() are temporaries that live until the full
// expression ends, which keeps the raw pointer valid while read runs.
std::optional<WidgetTunnelState> WidgetStateStore::tunnel() {
  return read<WidgetTunnelState>(tunnelKey, BrandRuntime::shared()->defaults().get());
}

std::optional<WidgetBlocked> WidgetStateStore::blocked() {
  return read<WidgetBlocked>(blockedKey, BrandRuntime::shared()->defaults().get());
}

std::optional<WidgetESimSnapshot> WidgetStateStore::esim() {
  return read<WidgetESimSnapshot>(esimKey, BrandRuntime::shared()->defaults().get());
}

}  // namespace sarn::kit
