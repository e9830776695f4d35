// The records that the brand's widgets read from the shared settings store, each a JSON document
// stored as a data value under a fixed key, and WidgetStateStore, which reads and writes them.
// Points in time are seconds since 2001-01-01 00:00:00 UTC.
#pragma once

#include <SarnVPNKit/calendar.hpp>
#include <SarnVPNKit/shared_defaults.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {

// Every record type R offers:
//   static std::optional<R> fromJSON(const nlohmann::json&)   none when it does not decode
//   std::optional<nlohmann::json> toJSON() const                none when it cannot be encoded

struct WidgetTunnelState {
  enum class Phase { off, connecting, on };
  static std::string_view rawValue(Phase p);
  static std::optional<Phase> phaseFrom(std::string_view raw);

  Phase phase = Phase::off;
  bool isProtected = false;  // JSON "protected"
  std::string region;
  Date at;

  WidgetTunnelState() = default;
  WidgetTunnelState(Phase phase, bool isProtected, std::string region, Date at)
      : phase(phase), isProtected(isProtected), region(std::move(region)), at(at) {}

  // Phase, protection and region equal (region exactly); "at" is ignored; false without another.
  bool sameState(const std::optional<WidgetTunnelState>& other) const;

  static std::optional<WidgetTunnelState> fromJSON(const nlohmann::json& j);
  std::optional<nlohmann::json> toJSON() const;
  friend bool operator==(const WidgetTunnelState&, const WidgetTunnelState&) = default;
};

struct WidgetBlocked {
  std::int64_t count = 0;
  std::string day;  // day key of "at" in the calendar current when the record was made
  Date at;

  WidgetBlocked() = default;
  WidgetBlocked(std::int64_t count, Date at) : count(count), day(dayKey(at, Calendar::current())), at(at) {}

  // The count when the record is of the day of `now`; none for an earlier day's count.
  std::optional<std::int64_t> today(Date now) const;
  static std::string dayKey(Date date, const Calendar& calendar) { return kit::dayKey(date, calendar); }

  static std::optional<WidgetBlocked> fromJSON(const nlohmann::json& j);
  std::optional<nlohmann::json> toJSON() const;
  friend bool operator==(const WidgetBlocked&, const WidgetBlocked&) = default;
};

struct WidgetESimSnapshot {
  struct Line {
    std::string iccid;  // the line's identity
    std::string flag;
    std::string destination;
    std::string dataLeft;
    double fractionLeft = 0;
    std::optional<std::int64_t> daysLeft;
    bool number = false;
    std::optional<std::int64_t> minutesLeft;
    std::optional<std::int64_t> smsLeft;
    std::string note;
    bool warn = false;

    Line() = default;
    Line(std::string iccid, std::string flag, std::string destination, std::string dataLeft, double fractionLeft,
         std::optional<std::int64_t> daysLeft, bool number, std::optional<std::int64_t> minutesLeft = std::nullopt,
         std::optional<std::int64_t> smsLeft = std::nullopt, std::string note = {}, bool warn = false)
        : iccid(std::move(iccid)), flag(std::move(flag)), destination(std::move(destination)),
          dataLeft(std::move(dataLeft)), fractionLeft(fractionLeft), daysLeft(daysLeft), number(number),
          minutesLeft(minutesLeft), smsLeft(smsLeft), note(std::move(note)), warn(warn) {}
    const std::string& id() const { return iccid; }

    static std::optional<Line> fromJSON(const nlohmann::json& j);
    std::optional<nlohmann::json> toJSON() const;
    friend bool operator==(const Line&, const Line&) = default;
  };

  std::vector<Line> lines;
  Date at;

  WidgetESimSnapshot() = default;
  WidgetESimSnapshot(std::vector<Line> lines, Date at) : lines(std::move(lines)), at(at) {}

  static std::optional<WidgetESimSnapshot> fromJSON(const nlohmann::json& j);
  std::optional<nlohmann::json> toJSON() const;
  friend bool operator==(const WidgetESimSnapshot&, const WidgetESimSnapshot&) = default;
};

struct WidgetStateStore {
  static constexpr std::string_view tunnelKey = "widget.tunnel";
  static constexpr std::string_view blockedKey = "widget.blocked";
  static constexpr std::string_view esimKey = "widget.esim";
  static constexpr std::string_view tunnelKind = "orvalis.tunnel";
  static constexpr std::string_view esimKind = "orvalis.esim";
  static constexpr std::string_view controlKind = "orvalis.tunnel.control";

  // The record under `key`: none without a store, without a data value there, or when it does not decode.
  template <typename Record>
  static std::optional<Record> read(std::string_view key, SharedDefaults* store) {
    if (!store) return std::nullopt;
    const auto bytes = store->dataForKey(key);
    if (!bytes) return std::nullopt;
    const auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return Record::fromJSON(j);
  }

  // Stores the record's compact JSON as a data value; nothing when it cannot be encoded or there is no store.
  template <typename Record>
  static void write(const Record& record, std::string_view key, SharedDefaults* store) {
    const auto j = record.toJSON();
    if (!j || !store) return;
    const std::string text = j->dump();
    store->setObject(Object(plist::Bytes(text.begin(), text.end())), key);
  }

  // The records in the brand's shared store.
  static std::optional<WidgetTunnelState> tunnel();
  static std::optional<WidgetBlocked> blocked();
  static std::optional<WidgetESimSnapshot> esim();
};

}  // namespace sarn::kit
