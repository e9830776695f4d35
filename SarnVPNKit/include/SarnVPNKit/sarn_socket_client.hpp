// SarnSocketClient: the typed front of the tunnel core's C interface. It turns texts into C strings
// for one call, copies the core's returned strings (invalid UTF-8 becomes U+FFFD) and releases each
// exactly once with ss_free_string. It holds no state; the core keeps all of it.
#pragma once

#include <SarnVPNKit/guardian/records.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace sarn::kit {

class SarnSocketClient {
 public:
  // The process's one instance.
  static SarnSocketClient& shared();

  SarnSocketClient(const SarnSocketClient&) = delete;
  SarnSocketClient& operator=(const SarnSocketClient&) = delete;

  void loadConfig(std::string_view configJSON) const;
  // The opened configuration or a text beginning "err:"; the sealed text goes first.
  std::string unsealConfig(std::string_view sealed, std::string_view certSHA256Hex) const;
  void setRegion(std::string_view region) const;
  void setClientId(std::string_view clientId) const;
  void setCdnAllowed(bool allowed) const;
  // The app tag the core sends with its carriers.
  void setApp(std::string_view app) const;
  void setTimezone(std::string_view tz) const;

  // The core's reply: "ok:..." or "err:...".
  std::string start(std::uint16_t socksPort) const;
  void stop() const;

  bool isRunning() const;
  std::uint16_t socksPort() const;
  std::string raceStatus() const;
  std::string carriers() const;
  std::string runDiagnostics() const;
  std::string connectionStatus() const;
  // The "carrier" text of the status document; empty when it is not there or not a text.
  std::string activeCarrier() const;

  // Guardian: the core's traffic policy, flow table and control notes. Replies are the core's texts.
  void setBlockingEnabled(bool on) const;
  std::string setBlocklist(std::string_view json) const;
  std::string blockStatsJSON() const;
  std::string setUserRule(std::string_view host, std::string_view verdict) const;
  std::string setUserRules(std::string_view json) const;
  std::string userRulesJSON() const;
  void clearBlockHistory() const;
  std::string flowsJSON() const;
  // The flow table; the empty report when the core's text does not read.
  GuardianFlows flows() const;
  void clearFlows() const;
  std::string setAutoRules(std::string_view json) const;
  // The pending control notes, "[]" when there are none; each note is returned once.
  std::string drainNotesJSON() const;
  // The block statistics and the user rules as one snapshot (two calls, not atomic); never fails.
  GuardianSnapshot guardianSnapshot() const;
  // Sends the user rules just read back with "categories_off" set to the mask's low 16 bits;
  // "err:encode" without calling the core when that document cannot be written.
  std::string setCategoriesOff(std::int64_t mask) const;

  // Protection profiles and the geo map in the core.
  // The core's reply: "ok:..." when taken, else "err:..."; empty when it gives none.
  std::string setProfile(std::string_view id, std::string_view kind, std::string_view body) const;
  void clearProfile(std::string_view id) const;
  // 0 taken, -1 refused (the core keeps its map), -2 after an internal fault; empty bytes clear.
  std::int32_t setGeo(std::string_view bytes) const;
  void clearGeo() const;
  std::string geoInfoJSON() const;
  // Whether the core reports a map ("loaded" true); false for anything unreadable.
  bool geoLoaded() const;
  // Hands "geo.plain" to the core when it changed since the last map it took; whether the core
  // holds a map afterwards.
  bool loadGeoIfNeeded() const;
  // Makes the core's profiles match the enabled ones (none when `on` is false), from the stored
  // bodies; the core's "err" replies by identifier, also stored as "guardianProfileErrors".
  std::map<std::string, std::string> syncProfiles(bool on) const;

  // Calls a core function that takes nothing and returns a heap string: its text (empty for none),
  // the core's string released before returning.
  static std::string coreString(char* (*function)());
  // Copies and releases one returned string.
  static std::string take(char* s);

 private:
  SarnSocketClient() = default;
  // A NUL-terminated copy valid for one call; a NUL inside cuts the text there.
  static std::string c_arg(std::string_view text);
};

}  // namespace sarn::kit
