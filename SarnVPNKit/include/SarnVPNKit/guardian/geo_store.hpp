// The geo map that country and region profiles need: "geo.plain" in the profile directory, the
// unpacked body of the profile "geo". The app refreshes it; the tunnel daemon hands it to the core.
#pragma once

#include <SarnVPNKit/guardian/profile.hpp>
#include <platform/date.hpp>
#include <platform/http_session.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::kit {

struct GuardianGeoStore {
  static constexpr std::string_view id = "geo";
  static constexpr std::string_view fileName = "geo.plain";
  static constexpr double refreshInterval = 604800;  // seven days
  static constexpr std::size_t headerBytes = 32;
  // A longer file is no map (the core refuses one too).
  static constexpr std::size_t maxBytes = std::size_t{64} << 20;

  struct Info {
    std::string date;  // the build day, "yyyy-MM-dd" (UTC)
    std::int64_t v4 = 0;
    std::int64_t v6 = 0;
    std::int64_t ranges() const { return v4 + v6; }
    friend bool operator==(const Info&, const Info&) = default;
  };

  // "geo.plain" mapped read-only; the bytes stay valid while the object lives.
  class Mapped {
   public:
    Mapped(Mapped&& o) noexcept;
    Mapped& operator=(Mapped&&) = delete;
    ~Mapped();
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

   private:
    friend struct GuardianGeoStore;
    Mapped(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_;
    std::size_t size_;
  };

  static bool hasMap();
  // None when missing, not a regular file, empty, over maxBytes or unreadable.
  static std::optional<Mapped> plainData();
  // "<size>|<modification time in nanoseconds>": changes whenever the file is replaced or rewritten.
  static std::optional<std::string> stamp();
  static std::optional<Info> info();
  // "SSGEO1", version 1, at least 32 bytes; offsets and records are the core's to check.
  static std::optional<Info> parseHeader(std::string_view bytes);
  // Fetches and installs a new map when there is none, when the catalogue announces another
  // version than the stored tag, or when the last fetch is refreshInterval old. True when it wrote
  // a new "geo.plain".
  static bool refreshIfDue(const platform::HttpClient& session, const std::optional<GuardianProfileCatalogue>& catalogue,
                           platform::Date now);
  // Deletes the map, its body and its metadata.
  static void remove();
};

}  // namespace sarn::kit
