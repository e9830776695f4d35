// Sources of the tunnel's Guardian state: the live source sends provider messages to the connected
// tunnel; the first-party filter hides the system's own hosts from whatever a source returns.
// Completions run on the main queue.
#pragma once

#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/connection/vpn_preferences.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/records.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::app {

class GuardianSource {
 public:
  using SnapshotDone = std::function<void(std::optional<kit::GuardianSnapshot>)>;
  using NotesDone = std::function<void(std::optional<std::string>)>;
  static constexpr std::string_view kGet = "guardian-get";
  static constexpr std::string_view kNotes = "guardian-notes";

  virtual ~GuardianSource() = default;
  // Sends `message` and decodes the reply as a snapshot; none when there is none.
  virtual void snapshot(std::string_view message, SnapshotDone done) = 0;
  // The tunnel's pending notes as text; none when there are none.
  virtual void notes(NotesDone done) = 0;
  void snapshot(SnapshotDone done) { snapshot(kGet, std::move(done)); }
};

class LiveGuardianSource final : public GuardianSource {
 public:
  LiveGuardianSource(std::shared_ptr<VpnPreferences> preferences, std::shared_ptr<TunnelSession> session,
                     std::string tunnelBundleID)
      : preferences_(std::move(preferences)), session_(std::move(session)), bundleID_(std::move(tunnelBundleID)) {}

  // Sends a message to the first of the tunnel's configurations, only while its session is
  // connected; the reply bytes, or none. Every call reads the configurations anew.
  void raw(std::string_view message, std::function<void(std::optional<Bytes>)> done);
  void snapshot(std::string_view message, SnapshotDone done) override;
  void notes(NotesDone done) override;

  // A reply read as a snapshot: a JSON object of the snapshot's form, else none.
  static std::optional<kit::GuardianSnapshot> decodeSnapshot(const Bytes& reply);

 private:
  std::shared_ptr<VpnPreferences> preferences_;
  std::shared_ptr<TunnelSession> session_;
  const std::string bundleID_;
};

class FirstPartyFiltered final : public GuardianSource {
 public:
  using SetProvider = std::function<std::shared_ptr<const kit::FirstPartySet>()>;
  // `firstParty`: the current set, taken anew at each call (default: the kit's current one).
  explicit FirstPartyFiltered(std::shared_ptr<GuardianSource> base, SetProvider firstParty = defaultSet())
      : base_(std::move(base)), firstParty_(std::move(firstParty)) {}

  // The base's snapshot without the block events of first-party hosts.
  void snapshot(std::string_view message, SnapshotDone done) override;
  // The base's notes, unchanged.
  void notes(NotesDone done) override;

  static SetProvider defaultSet();

 private:
  std::shared_ptr<GuardianSource> base_;
  SetProvider firstParty_;
};

}  // namespace sarn::app
